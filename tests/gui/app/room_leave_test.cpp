/*
 * Drives the app against a fake daemon and a fake coordinator to check how a session ends and how
 * a host expels a member. The fixture scripts the coordinator's replies; a test then opens a
 * session with CrearMundo or UnirseAMundo, acts on it, and compares the returned JSON with the
 * requests and events that were recorded. Leaving and expelling both reach the coordinator as
 * DELETE /cerrar/, so the query parameters tell them apart. Recorded requests add up over a whole
 * test, so a count covers all its steps.
 */
#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <future>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kAdminToken = "adm-secreto";
constexpr std::string_view kHostKey = "SG9zdEhvc3RIb3N0SG9zdEhvc3RIb3N0SG9zdEhvc3Q=";
// The plus, slash and equals signs all change under percent-encoding, so a key altered on its way
// through the query or the JSON body shows up in a comparison.
constexpr std::string_view kOddKey = "a+b/c+d/e+f/g+h/i+j/k+l/m+n/o+p/q+r/s+t/uv=";

class RoomLeave : public ::testing::Test {
protected:
    void SetUp() override {
        // No test here waits for the polling task, so time stands still and only the first, immediate
        // refresh runs: a stopped service cannot end the session under the test.
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        useAdminToken(kAdminToken);
        harness.script.unirse([](const RecordedRequest&) {
            return FakeReply{
                200, testing::unirseReply("10.99.0.7", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), "u")};
        });
        // Captures the fixture rather than a copy of the key: own is read when a request arrives,
        // so it must be set before a session opens.
        harness.script.estado([this](const RecordedRequest&) {
            return FakeReply{200, testing::estadoReply("b1", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"),
                                                       json::array({testing::jugadorJson(own, "Ana", "10.99.0.7")}))};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    }

    // Replaces the scripted creation reply, so it affects the next CrearMundo and not a session
    // that is already open. The handler outlives this call, hence its own copy of the token
    // instead of the view.
    void useAdminToken(std::string_view token) {
        harness.script.crear([token = std::string(token)](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", token, "u")};
        });
    }

    App& app() { return harness.app(); }

    std::size_t count(const testing::FakeHttpServer& server, std::string_view method, std::string_view path) {
        return server.requests(method, path).size();
    }

    // Before the harness: the polling task, which the harness stops, reads it through the handlers.
    std::string own;
    AppHarness harness;
};

TEST_F(RoomLeave, WithoutSessionNothingHappens) {
    EXPECT_EQ(app().Desconectar(), json({{"ok", false}}));
    EXPECT_TRUE(harness.daemon.requests().empty());
    EXPECT_TRUE(harness.coordinator.requests().empty());
    EXPECT_TRUE(harness.events.events().empty());
}

TEST_F(RoomLeave, HostLeavesWithItsKeyNotItsAdminToken) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(app().Desconectar(), json({{"ok", true}}));

    auto down = harness.daemon.requests("POST", "/down");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_FALSE(down[0].hasBody);
    EXPECT_EQ(down[0].header("X-Quintarel-Token"), testing::kDaemonToken);
    auto cerrar = harness.coordinator.requests("DELETE", "/cerrar/");
    ASSERT_EQ(cerrar.size(), 1u);
    EXPECT_EQ(cerrar[0].path, "/cerrar/ABCD");
    // Comparing the whole map makes an extra admin_token fail the test, not just a wrong pubkey.
    EXPECT_EQ(cerrar[0].params, (std::map<std::string, std::string>{{"pubkey", own}}));
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
    EXPECT_TRUE(harness.events.named("sala:cerrada").empty());
}

TEST_F(RoomLeave, ConcurrentLeavesDoTheWorkOnce) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(app().CrearMundo("Ana").OK);
        // The async policy forces a separate thread; the default one may defer the call until
        // get() and run the two leaves one after the other.
        auto a = std::async(std::launch::async, [this] { return app().Desconectar(); });
        auto b = std::async(std::launch::async, [this] { return app().Desconectar(); });
        // Both results are collected before the next round, or a late leave could end the session
        // that round has just created.
        json ra = a.get();
        json rb = b.get();
        // One caller ends the session and gets true; the other finds none left and gets false, as
        // in WithoutSessionNothingHappens.
        EXPECT_NE(ra["ok"], rb["ok"]);
    }
    // Five rounds with one effective leave each give 5; if both callers did the work it would be
    // 10.
    EXPECT_EQ(count(harness.daemon, "POST", "/down"), 5u);
    EXPECT_EQ(count(harness.coordinator, "DELETE", "/cerrar/"), 5u);
}

TEST_F(RoomLeave, ShutdownLeavesTheRoomWithoutAnEvent) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    app().shutdown();
    EXPECT_EQ(count(harness.daemon, "POST", "/down"), 1u);
    EXPECT_EQ(count(harness.coordinator, "DELETE", "/cerrar/"), 1u);
    EXPECT_TRUE(harness.events.named("sala:cerrada").empty());
}

TEST_F(RoomLeave, ShutdownWithoutSessionSendsNothing) {
    app().shutdown();
    EXPECT_TRUE(harness.daemon.requests().empty());
    EXPECT_TRUE(harness.coordinator.requests().empty());
}

TEST_F(RoomLeave, LeaveDoesNotFailWhenNothingAnswers) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    harness.daemon.stop();
    harness.coordinator.stop();
    // Here ok means that there was a session to end, not that the daemon or the coordinator heard
    // about it.
    EXPECT_EQ(app().Desconectar(), json({{"ok", true}}));
}

TEST_F(RoomLeave, ExpelRefusals) {
    EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)), json({{"ok", false}, {"error", "No hay sesión activa"}}));

    ASSERT_TRUE(app().UnirseAMundo("ABCD", "Ana").OK);
    EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)),
              json({{"ok", false}, {"error", "Solo el host puede expulsar"}}));
    app().Desconectar();

    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    app().Desconectar();
    EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)), json({{"ok", false}, {"error", "No hay sesión activa"}}))
        << "a stale role does not count once the session has ended";

    useAdminToken("");
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)),
              json({{"ok", false}, {"error", "No se tiene token de administrador"}}));
    // One came from leaving as a guest and one from leaving as host. The last session is still
    // open, and an expulsion that got through would have made it three.
    EXPECT_TRUE(harness.coordinator.requests("DELETE", "/cerrar/").size() == 2u) << "only the two leaves";
    EXPECT_TRUE(harness.daemon.requests("POST", "/remove_peer").empty());
}

TEST_F(RoomLeave, ExpelSendsTokenAndKeyIntact) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(app().ExpulsarCliente(std::string(kOddKey)), json({{"ok", true}}));
    auto cerrar = harness.coordinator.requests("DELETE", "/cerrar/");
    ASSERT_EQ(cerrar.size(), 1u);
    EXPECT_EQ(cerrar[0].params, (std::map<std::string, std::string>{{"admin_token", std::string(kAdminToken)},
                                                                    {"pubkey", std::string(kOddKey)}}));
    // The decoded parameters above cannot show whether a slash was escaped, since it decodes the
    // same either way. The raw target can: a+b/c must travel as a%2Bb%2Fc, and the final equals
    // sign as %3D.
    EXPECT_EQ(cerrar[0].target,
              "/cerrar/"
              "ABCD?admin_token=adm-secreto&pubkey=a%2Bb%2Fc%2Bd%2Fe%2Bf%2Fg%2Bh%2Fi%2Bj%2Fk%2Bl%2Fm%2Bn%2Fo%2Bp%2Fq%"
              "2Br%2Fs%2Bt%2Fuv%3D");
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true) << "expelling changes nothing locally";
    EXPECT_TRUE(harness.daemon.requests("POST", "/down").empty());
}

TEST_F(RoomLeave, TheExpelledKeyLeavesTheDaemonAtOnce) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(app().ExpulsarCliente(std::string(kOddKey)), json({{"ok", true}}));
    auto removed = harness.daemon.requests("POST", "/remove_peer");
    ASSERT_EQ(removed.size(), 1u);
    // Compared as raw text, so the key must appear in the JSON without percent-encoding or escaped
    // slashes.
    EXPECT_EQ(removed[0].body, R"({"public_key":")" + std::string(kOddKey) + R"("})");
    EXPECT_EQ(removed[0].header("X-Quintarel-Token"), testing::kDaemonToken);
}

TEST_F(RoomLeave, ExpelFailures) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // One session serves all three rounds, so a refused expulsion must leave it open; otherwise
    // the next round would report that no session is active.
    for (int status : {404, 500, 403}) {
        SCOPED_TRACE(status);
        harness.script.cerrar([status](const RecordedRequest&) { return FakeReply{status, "no"}; });
        EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)),
                  json({{"ok", false}, {"error", "Error en el servidor"}}));
    }
    // The user reads a sentence; the transport's text goes to the log, without the admin token.
    quintarel::testing::LogCapture log;
    // With the server stopped there is no HTTP status at all, which leads to a different message
    // from the one for an error reply.
    harness.coordinator.stop();
    EXPECT_EQ(app().ExpulsarCliente(std::string(kHostKey)),
              json({{"ok", false},
                    {"error", "No se pudo contactar con el servidor para expulsar al usuario. Inténtalo de nuevo."}}));
    // The log shortens the key to its first eight characters and gives the URL without its query,
    // which is where the token travels. The match ends at the colon because the transport's own
    // text can vary.
    EXPECT_TRUE(log.contains("[ERROR] Error al expulsar a SG9zdEhv: Delete \"" + harness.coordinator.baseURL() +
                             "/cerrar/ABCD\": "))
        << log.text();
    EXPECT_FALSE(log.contains(kAdminToken));
    // Covers the three error statuses as well as the lost connection: the daemon drops a peer only
    // after the coordinator has accepted the expulsion.
    EXPECT_TRUE(harness.daemon.requests("POST", "/remove_peer").empty()) << "the member is still in the room";
}

}  // namespace
}  // namespace quintarel::gui
