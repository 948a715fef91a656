/*
 * Drives a real App session against a fake coordinator and a fake daemon, and checks what its
 * polling task does with each room state it reads. A test scripts the replies first, since polling
 * starts as soon as CrearMundo or UnirseAMundo succeeds, then waits for a number of events or
 * recorded requests, and last compares event payloads and request bodies. Handlers run on threads
 * other than the test's, so what they share with a test is atomic, guarded by a mutex or read
 * after an event that follows the write. States that carry "cambios" move the App from plain reads
 * to "?esperar=" watches; states without it keep it on the period.
 */
#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

// The handshake test rebuilds kKeyB and kKeyC in hex from one repeated byte each, so a key changed
// here has to be changed there as well.
constexpr std::string_view kHostKey = "SG9zdEhvc3RIb3N0SG9zdEhvc3RIb3N0SG9zdEhvc3Q=";
constexpr std::string_view kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
constexpr std::string_view kKeyC = "Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0M=";
constexpr std::string_view kKeyD = "RERERERERERERERERERERERERERERERERERERERERA=";

using Events = std::vector<std::pair<std::string, json>>;

// The "public_key" of each request the daemon got at `path`, in order.
std::vector<std::string> keysSent(const testing::FakeHttpServer& daemon, std::string_view path) {
    // Lists attempts, not successes: a request that the daemon refused is recorded too, and the
    // retry tests count on that. A body without "public_key" makes the conversion to string throw,
    // which fails the test.
    std::vector<std::string> keys;
    for (const auto& request : daemon.requests("POST", path)) {
        keys.push_back(json::parse(request.body)["public_key"]);
    }
    return keys;
}

// Takes the list as an argument so that the same count serves the waitFor predicates, which are
// handed the events, and snapshots taken with events().
std::size_t countNamed(const Events& events, std::string_view name) {
    std::size_t n = 0;
    for (const auto& [event, data] : events) {
        n += event == name ? 1 : 0;
    }
    return n;
}

// Fixture with one started App and standing answers for creating, joining and closing a room. The
// state reply is left open: a test has to script it, usually through stateReplies, before it opens
// the session.
class RoomPolling : public ::testing::Test {
protected:
    void SetUp() override {
        harness.start();
        harness.useFakeCoordinator();
        // The key is read after start() because hostState puts it in the states. A state without
        // the App's own key ends the session as an expulsion, which SessionEnds checks.
        own = harness.pubkey();
        harness.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        harness.script.unirse([](const RecordedRequest&) {
            return FakeReply{
                200, testing::unirseReply("10.99.0.3", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), "u")};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    }

    // Every refresh gets the replies of `replies` in turn; the last one repeats.
    void stateReplies(std::vector<FakeReply> replies) {
        // The handler has to be copyable and a mutex is not, so the mutex and the index live
        // behind a shared pointer. The index starts at 0 through value initialisation.
        auto shared = std::make_shared<std::pair<std::mutex, std::size_t>>();
        harness.script.estado([replies = std::move(replies), shared](const RecordedRequest&) {
            std::lock_guard lock(shared->first);
            // With three replies, calls 0, 1, 2, 3 and 4 get replies 0, 1, 2, 2 and 2. The list
            // must not be empty: size() - 1 would wrap to a huge number and the index would run
            // past the end.
            std::size_t index = std::min(shared->second++, replies.size() - 1);
            return replies[index];
        });
    }

    // Builds a state in which this App is the host, so the session goes on. Without clients it
    // describes a room with nobody else in it, which the tests also use as "the others have left".
    FakeReply hostState(std::string_view bootId, json clients = json::array()) {
        return FakeReply{200, testing::estadoReply(bootId, testing::jugadorJson(own, "Ana", "10.99.0.1"), clients)};
    }

    bool waitForEvents(std::string_view name, std::size_t n) {
        // At least n, not exactly n: polling goes on while the test waits, so more events may have
        // come by the time the predicate looks.
        return harness.events.waitFor([&](const Events& events) { return countNamed(events, name) >= n; });
    }

    std::string closedReason() {
        if (!waitForEvents("sala:cerrada", 1)) {
            // A placeholder lets the caller's comparison fail with a readable value, where at(0)
            // on an empty list would throw.
            return "(no event)";
        }
        return harness.events.named("sala:cerrada").at(0)["motivo"];
    }

    std::vector<std::string> peersAdded() { return keysSent(harness.daemon, "/add_peer"); }
    std::vector<std::string> peersRemoved() { return keysSent(harness.daemon, "/remove_peer"); }

    // The daemon refuses the first `count` requests to `path` with `refusal` and accepts the rest.
    void daemonRefusesFirst(std::string_view path, int count, FakeReply refusal) {
        // The count is shared because the handler may be copied, and atomic because requests may
        // be answered on several threads.
        auto left = std::make_shared<std::atomic<int>>(count);
        harness.daemonAnswers([path = std::string(path), left, refusal](const RecordedRequest& request) {
            // fetch_sub gives the value before the decrement: with a count of 2 the first two
            // matching requests see 2 and 1 and are refused, the third sees 0 and passes, and
            // later ones see negative numbers. The path is tested first so that other requests use
            // up none of the refusals.
            if (request.path == path && left->fetch_sub(1) > 0) {
                return refusal;
            }
            return FakeReply{200, "ok"};
        });
    }

    App& app() { return harness.app(); }

    // Before the harness: the polling task, which the harness stops, reads it through the handlers.
    std::string own;
    AppHarness harness;
};

TEST_F(RoomPolling, HostHandsEachClientOnceAndSnapshotsEveryRefresh) {
    json clients =
        json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"), testing::jugadorJson(kKeyC, "Carl", "10.99.0.3"),
                     testing::jugadorJson(kKeyD, "Dani", "10.99.0.4")});
    // A single reply repeats for good, so each refresh shows the same three clients and any key
    // sent twice would come from the App itself.
    stateReplies({hostState("b1", clients)});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // Three refreshes, not one: a client handed again at the second or third would make the list
    // below longer than three.
    ASSERT_TRUE(waitForEvents("sala:actualizada", 3));

    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kKeyB), std::string(kKeyC), std::string(kKeyD)}));
    json snapshot = harness.events.named("sala:actualizada").at(0);
    EXPECT_EQ(snapshot["codigo"], "ABCD");
    // The host and the three clients. The snapshot puts the host first and keeps the clients in
    // the order of the state, which the indexes 0 and 3 below rely on.
    ASSERT_EQ(snapshot["miembros"].size(), 4u);
    // Whole objects are compared, so an extra field fails too: this member's own entry has no
    // "ruta", unlike the entry of another member.
    EXPECT_EQ(snapshot["miembros"][0], json({{"pubkey", own},
                                             {"nombre", "Ana"},
                                             {"virtual_ip", "10.99.0.1"},
                                             {"endpoint", "127.0.0.1:51820"},
                                             {"rol", "HOST"},
                                             {"es_yo", true},
                                             {"en_linea", true}}));
    // The fake daemon's "/debug" lists no peer: nobody else has completed a handshake.
    EXPECT_EQ(snapshot["miembros"][3], json({{"pubkey", kKeyD},
                                             {"nombre", "Dani"},
                                             {"virtual_ip", "10.99.0.4"},
                                             {"endpoint", "127.0.0.1:51820"},
                                             {"rol", "CLIENTE"},
                                             {"es_yo", false},
                                             {"en_linea", false},
                                             {"ruta", "relay"}}));
    // The body is compared as raw text, so the order of the fields and the absence of spaces count
    // along with the values.
    auto peer = harness.daemon.requests("POST", "/add_peer").at(0);
    EXPECT_EQ(peer.body, R"({"endpoint":"127.0.0.1:51820","public_key":")" + std::string(kKeyB) +
                             R"(","virtual_ip":"10.99.0.2"})");
}

TEST_F(RoomPolling, ClientHandsTheOthersButNotTheHostNorItself) {
    // This App appears among the clients, as a joined member does. Its own key must count as
    // "still in the room" and yet not be sent to the daemon.
    json clients =
        json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"), testing::jugadorJson(own, "Ana", "10.99.0.3")});
    stateReplies(
        {FakeReply{200, testing::estadoReply("b1", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), clients)}});
    ASSERT_TRUE(app().UnirseAMundo("ABCD", "Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    // The host's key is sent once although the join reply and the states both carry it, and this
    // App's key is missing although the states list it.
    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kHostKey), std::string(kKeyB)}));
    json members = harness.events.named("sala:actualizada").at(0)["miembros"];
    // The order is host, Bea, this App, which is why index 2 is the one marked "es_yo".
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]["rol"], "HOST");
    EXPECT_EQ(members[2]["es_yo"], true);
}

// A member is known once the daemon has it: one it refused is handed again at the next refresh, the
// host of a join included, until it is accepted; then never again.
TEST_F(RoomPolling, RefusedPeersAreHandedAgainUntilTheDaemonAcceptsThem) {
    // Two refusals and one acceptance make the three equal entries expected below. The six
    // refreshes waited for leave room for a fourth attempt, which would show that an accepted peer
    // is still being sent.
    daemonRefusesFirst("/add_peer", 2, FakeReply{400, "interfaz no activa"});
    json clients = json::array({testing::jugadorJson(own, "Ana", "10.99.0.3")});
    stateReplies(
        {FakeReply{200, testing::estadoReply("b1", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), clients)}});
    ASSERT_TRUE(app().UnirseAMundo("ABCD", "Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 6));
    EXPECT_EQ(peersAdded(), (std::vector<std::string>(3, std::string(kHostKey))));
}

TEST_F(RoomPolling, DuplicateAndKeylessMembersAreHandedOnce) {
    json keyless = testing::jugadorJson("", "Nadie", "10.99.0.9");
    // The field is removed, not left empty, so the App has to cope with a member that has no key
    // at all.
    keyless.erase("pubkey");
    // The last two entries are not objects. They must neither stop the reading of the state nor
    // show up as members.
    json clients = json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"),
                                testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"), keyless, 7, "x"});
    stateReplies({hostState("b1", clients)});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    // Bea's repeated entry leads to one request. The member without a key is handed with an empty
    // string, and once only, so the empty key is remembered like any other.
    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kKeyB), ""}));
    json members = harness.events.named("sala:actualizada").at(0)["miembros"];
    // The snapshot does not merge duplicates as the daemon calls do: Ana, Bea, Bea and the member
    // without a key make four, and the number and the string are dropped.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[3]["pubkey"], "");
}

// The state that no longer lists a member comes as a plain read, then as a watch's answer: either way
// the member leaves the daemon.
TEST_F(RoomPolling, AMemberWhoLeftIsRemovedAtTheNextRefresh) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watch" : "plain read");
        // Each turn gets an App and fakes of its own, so the request lists compared below start
        // empty and hold nothing of the turn before.
        AppHarness local;
        local.start();
        local.useFakeCoordinator();
        const std::string key = local.pubkey();
        local.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        auto state = [&](json clients, std::uint64_t changes) {
            json body = json::parse(testing::estadoReply("b1", testing::jugadorJson(key, "Ana", "10.99.0.1"), clients));
            // The presence of "cambios" is what makes the App send a watch for its second read.
            // Without it the same states arrive by plain reads.
            if (watched) {
                body["cambios"] = changes;
            }
            return FakeReply{200, body.dump()};
        };
        const FakeReply both = state(json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"),
                                                  testing::jugadorJson(kKeyC, "Carl", "10.99.0.3")}),
                                     1);
        const FakeReply carlOnly = state(json::array({testing::jugadorJson(kKeyC, "Carl", "10.99.0.3")}), 2);
        auto reads = std::make_shared<std::atomic<int>>(0);
        // Read 0 lists Bea and Carl, and each later read lists Carl alone. The replies are
        // captured by value because the handler goes on being used by the polling threads.
        local.script.estado([both, carlOnly, reads](const RecordedRequest&) {
            return reads->fetch_add(1) == 0 ? both : carlOnly;
        });
        local.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });

        ASSERT_TRUE(local.app().CrearMundo("Ana").OK);
        // Bea is gone from the second read on. Two more updates after that show whether her
        // removal is repeated once the daemon has accepted it.
        ASSERT_TRUE(
            local.events.waitFor([](const Events& events) { return countNamed(events, "sala:actualizada") >= 4; }));
        EXPECT_EQ(keysSent(local.daemon, "/add_peer"),
                  (std::vector<std::string>{std::string(kKeyB), std::string(kKeyC)}));
        EXPECT_EQ(keysSent(local.daemon, "/remove_peer"), (std::vector<std::string>{std::string(kKeyB)}))
            << "once, and neither the one still there nor this member";
        // The second request proves which way the new state came: a watch repeats the counter of
        // the first state, 1, while a plain read has no query.
        EXPECT_EQ(local.coordinator.requests("GET", "/estado/").at(1).target,
                  watched ? "/estado/ABCD?esperar=1" : "/estado/ABCD");
    }
}

TEST_F(RoomPolling, ARefusedRemovalIsTriedAgainAtTheNextRefresh) {
    daemonRefusesFirst("/remove_peer", 1, FakeReply{500, "device failure"});
    // Bea is in the first state only. The second attempt to remove her therefore has to come from
    // what the App remembers about the daemon, as the later states say nothing of her.
    stateReplies({hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2")})), hostState("b1")});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 5));
    // One refused attempt and one accepted. Five refreshes would have shown a third if the App had
    // not forgotten her after the acceptance.
    EXPECT_EQ(peersRemoved(), (std::vector<std::string>(2, std::string(kKeyB))));
}

// An expelled member leaves the daemon at once. A room state whose read began before the expulsion
// still lists the member: it must not hand the key back. A member who joins again with the same key is
// handed again, even when no state in between left it out.
TEST_F(RoomPolling, AnExpelledMemberStaysOffTheDaemonUntilItJoinsAgain) {
    // The same state comes back at every read. What differs is when a read began: the second began
    // before the expulsion and is stale, the third began after it and counts as Bea having joined
    // again.
    stateReplies({hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2")}))});
    harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    // Written inside the intercepted request and read by the test after the second update. That
    // event follows the write, so the two plain fields need no lock; the counter is atomic because
    // each read touches it.
    struct Expulsion {
        std::atomic<int> reads{0};
        json answer;
        std::vector<std::string> removedAtOnce;
    };
    auto expulsion = std::make_shared<Expulsion>();
    harness.intercept([this, expulsion](const HttpRequest& request) -> std::optional<Result<HttpResponse>> {
        // The counter moves for state reads alone, because the URL is tested first. A previous
        // value of 1 picks the second read, so the expulsion happens once.
        if (request.url.find("/estado/") != std::string::npos && expulsion->reads.fetch_add(1) == 1) {
            // The second read has begun; the host expels Bea before it reaches the service.
            expulsion->answer = app().ExpulsarCliente(std::string(kKeyB));
            // Taken right after the call returns, so it shows that the removal is already done by
            // then and is not left for a later refresh.
            expulsion->removedAtOnce = peersRemoved();
        }
        // No value means that the request goes on to the coordinator, so even the read during
        // which Bea was expelled gets its normal, now outdated, answer.
        return std::nullopt;
    });

    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    EXPECT_EQ(expulsion->answer, json({{"ok", true}}));
    EXPECT_EQ(expulsion->removedAtOnce, (std::vector<std::string>{std::string(kKeyB)}));
    // The second update has been built from the outdated state by now, so a single entry means
    // that the state did not bring her key back.
    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kKeyB)})) << "not from the state read before";
    ASSERT_TRUE(waitForEvents("sala:actualizada", 3));
    // The third read brings the same body but began after the expulsion, which is enough for her
    // to be handed a second time.
    EXPECT_EQ(peersAdded(), (std::vector<std::string>(2, std::string(kKeyB)))) << "handed again once back";
    EXPECT_EQ(peersRemoved(), (std::vector<std::string>{std::string(kKeyB)}));
}

// The host expels Bea while a state that lists her is being handed to the daemon (here: while a
// departed member of that state is being removed): Bea is not handed after the expulsion took her off.
TEST_F(RoomPolling, AnExpulsionWhileAStateIsHandedKeepsTheExpelledKeyOff) {
    // Read 0 lists Carl, read 1 lists Bea in his place, and later reads list nobody. Read 1 thus
    // brings a removal and an addition together, and the handler below puts the expulsion between
    // the two.
    stateReplies({hostState("b1", json::array({testing::jugadorJson(kKeyC, "Carl", "10.99.0.3")})),
                  hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2")})),
                  hostState("b1")});
    harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    auto expelled = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<json>();
    harness.daemonAnswers([this, expelled, answer](const RecordedRequest& request) {
        // The expulsion sends its own "/remove_peer" to this handler while the first is still
        // being answered. It carries Bea's key, so it does not match here and is accepted at once.
        if (request.path == "/remove_peer" && json::parse(request.body)["public_key"] == kKeyC &&
            !expelled->exchange(true)) {
            std::thread expel([this, answer] { *answer = app().ExpulsarCliente(std::string(kKeyB)); });
            // The daemon's answer about Carl is held back until the expulsion is complete, which
            // keeps the refresh in the middle of its work. ExpulsarCliente must not wait for that
            // refresh to finish, or this join would never return.
            expel.join();
        }
        return FakeReply{200, "ok"};
    });

    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 3));
    EXPECT_EQ(*answer, json({{"ok", true}}));
    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kKeyC)}));
    // Bea is removed although she was never added: the expulsion tells the daemon without regard
    // to whether it had her, and the order shows that it came during Carl's removal.
    EXPECT_EQ(peersRemoved(), (std::vector<std::string>{std::string(kKeyC), std::string(kKeyB)}));
}

TEST_F(RoomPolling, HostKeyListedAmongClientsCountsAsFound) {
    // The state has no host and an empty boot id, and this App's key stands among the clients.
    // Finding the key in either place has to be enough to keep the session.
    stateReplies({FakeReply{
        200, testing::estadoReply("", nullptr, json::array({testing::jugadorJson(own, "Ana", "10.99.0.1")}))}});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
}

// One way for a session to end. The replies are used in turn with the last one repeating, client
// chooses between joining and creating, and reason is the exact text expected in "motivo".
struct EndCase {
    std::string name;
    bool client;
    std::vector<FakeReply> replies;
    std::string reason;
};

// Each row is a state answer after which the App must close by itself. The boot id row needs two
// replies, because the first one supplies the id that the second is compared with. A 404 is worded
// differently for a host and for a client.
TEST_F(RoomPolling, SessionEnds) {
    // Built here: the replies need the own key.
    const EndCase cases[] = {
        {"host 404", false, {FakeReply{404, "no"}}, "La sala ha dejado de existir en el servidor (¿se reinició?)."},
        {"client 404", true, {FakeReply{404, "no"}}, "Sala cerrada."},
        {"boot id changed",
         false,
         {hostState("b1"), hostState("b2")},
         "El servidor se ha reiniciado. Vuelve a crear o unirte a la sala."},
        {"null state", false, {FakeReply{200, "null"}}, "Has sido expulsado de la sala."},
        {"empty state", false, {FakeReply{200, "{}"}}, "Has sido expulsado de la sala."},
        {"own key gone",
         true,
         {FakeReply{200, testing::estadoReply("b1", testing::jugadorJson(kHostKey, "H", "10.99.0.1"), json::array())}},
         "Has sido expulsado de la sala."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness local;
        local.start();
        local.useFakeCoordinator();
        std::string key = local.pubkey();
        local.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        local.script.unirse([](const RecordedRequest&) {
            return FakeReply{200,
                             testing::unirseReply("10.99.0.3", testing::jugadorJson(kHostKey, "H", "10.99.0.1"), "u")};
        });
        auto replies = c.replies;
        for (auto& reply : replies) {  // states that list "own" must list this App's key
            // The table was built with the key of the fixture's App, while the App under test has
            // one of its own. Without the exchange the boot id row would end as an expulsion at
            // its first state. Bodies that do not hold the key, such as "no" or "null", stay as
            // they are.
            auto at = reply.body.find(own);
            if (at != std::string::npos) {
                reply.body.replace(at, own.size(), key);
            }
        }
        auto index = std::make_shared<std::atomic<std::size_t>>(0);
        local.script.estado([replies, index](const RecordedRequest&) {
            return replies[std::min(index->fetch_add(1), replies.size() - 1)];
        });
        local.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });

        // Both calls yield a result with OK, but as separate expressions, so each branch takes its
        // own OK path before the test goes on to wait for the closing event.
        ASSERT_TRUE((c.client ? local.app().UnirseAMundo("ABCD", "Ana") : local.app().CrearMundo("Ana")).OK);
        ASSERT_TRUE(local.events.waitFor([](const Events& events) { return countNamed(events, "sala:cerrada") >= 1; }));
        EXPECT_EQ(local.events.named("sala:cerrada").at(0), json({{"motivo", c.reason}}));
        EXPECT_EQ(local.app().ObtenerEstadoSesion(), json({{"conectado", false}}));
        // The daemon is told to drop the tunnel exactly once, even though the end came from the
        // server and not from a leave.
        EXPECT_EQ(local.daemon.requests("POST", "/down").size(), 1u);
        EXPECT_TRUE(local.coordinator.requests("DELETE", "/cerrar/").empty()) << "the service is not told";
    }
}

TEST_F(RoomPolling, BootIdThatGoesMissingAndComesBackIsNoRestart) {
    // The id goes from "b1" to empty, then to a number, and back to "b1". Neither of the middle
    // two may be taken as a new id, and neither may erase the first so that its return looks like
    // a change. The third body is written by hand to get a number in that field.
    stateReplies(
        {hostState("b1"), hostState(""),
         FakeReply{200, "{\"server_boot_id\":5,\"host\":" + testing::jugadorJson(own, "Ana", "10.99.0.1").dump() + "}"},
         hostState("b1")});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // Six updates go past the four replies, so the last "b1" has been processed, and repeated,
    // before the checks.
    ASSERT_TRUE(waitForEvents("sala:actualizada", 6));
    EXPECT_EQ(countNamed(harness.events.events(), "sala:cerrada"), 0u);
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
}

TEST_F(RoomPolling, UnusableAnswersCountAsAnsweredAndChangeNothing) {
    // Capturing starts before the session does, because the first refresh already logs one of the
    // lines expected below.
    quintarel::testing::LogCapture log;
    // An error status, a body that is not JSON, JSON that is not an object, an empty 503, and at
    // last a usable state. Four bad answers in a row must not close the session.
    stateReplies(
        {FakeReply{500, "x"}, FakeReply{200, "no json"}, FakeReply{200, "[1]"}, FakeReply{503, ""}, hostState("b1")});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // One update is enough: the first four answers give none, so it can come only from the fifth,
    // after the others were handled.
    ASSERT_TRUE(waitForEvents("sala:actualizada", 1));
    EXPECT_TRUE(log.contains("[ERROR] GET /estado devolvió 500\n"));
    EXPECT_TRUE(log.contains("[ERROR] Error decodificando estado: "));
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
}

// No reply at all for the refreshes whose number (from 0) is in `failing`.
void failRefreshes(AppHarness& harness, std::vector<std::size_t> failing) {
    auto index = std::make_shared<std::atomic<std::size_t>>(0);
    harness.intercept([failing, index](const HttpRequest& request) -> std::optional<Result<HttpResponse>> {
        // Requests other than state reads pass without moving the counter, so the numbers in
        // `failing` count refreshes alone.
        if (request.method != "GET" || request.url.find("/estado/") == std::string::npos) {
            return std::nullopt;
        }
        std::size_t n = index->fetch_add(1);
        if (std::find(failing.begin(), failing.end(), n) != failing.end()) {
            // The text takes the form of a transport error because the tests look for it in the
            // log after "Error en GET /estado: ".
            return Result<HttpResponse>(fail("Get \"" + request.url + "\": connection refused"));
        }
        return std::nullopt;
    });
}

TEST_F(RoomPolling, FiveRefreshesWithoutReplyEndTheSessionOnceTheTunnelIsGone) {
    quintarel::testing::LogCapture log;
    // A 400 on "/debug" tells the App that the daemon has no tunnel. That is the difference from
    // the next test, where the daemon still holds it and the session outlives a longer run of
    // failures.
    harness.daemonAnswers([](const RecordedRequest& request) {
        return request.path == "/debug" ? FakeReply{400, "WireGuard device not initialized\n"} : FakeReply{200, "ok"};
    });
    stateReplies({hostState("b1")});
    // Refresh 0 is answered, so the session is running when five failures follow one another.
    failRefreshes(harness, {1, 2, 3, 4, 5});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(closedReason(), "Se ha perdido la conexión con el servidor.");
    EXPECT_TRUE(log.contains("[ERROR] Error en GET /estado: Get \""));
    EXPECT_TRUE(log.contains("[ERROR] 5 fallos de conexión consecutivos. Desconectando.\n"));
    // The closing line is logged at the fifth failure and not before, so the limit is exactly
    // five.
    EXPECT_FALSE(log.contains("[ERROR] 4 fallos"));
    EXPECT_TRUE(harness.coordinator.requests("DELETE", "/cerrar/").empty());
}

TEST_F(RoomPolling, ARefreshWithoutReplyReconnectsWhileTheDaemonHoldsTheTunnel) {
    stateReplies({hostState("b1")});
    // Eight failures in a row, more than the five that end the session when the tunnel is gone.
    // Refresh 0 gives the first update and refresh 9 the second.
    failRefreshes(harness, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    const Events events = harness.events.events();
    std::vector<std::string> names;
    for (const auto& [name, data] : events) {
        const bool room = name == "sala:actualizada" || name == "sala:reconectando";
        // Runs of the same event are folded into one name, because the number of updates after the
        // recovery depends on timing: updated, reconnecting, updated, updated becomes three
        // entries. Events of other kinds are left out.
        if (room && (names.empty() || names.back() != name)) {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sala:actualizada", "sala:reconectando", "sala:actualizada"}))
        << "one notice for the whole run, then the next answer";
    EXPECT_EQ(harness.events.named("sala:reconectando"),
              (std::vector<json>{json({{"motivo", "Sin respuesta del servidor; reintentando…"}})}));
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
}

TEST_F(RoomPolling, AMemberIsOnlineWhileItsPeerHasARecentHandshake) {
    // The age of a handshake is measured against the harness's wall clock, so the times in the
    // listing are derived from it and not from the system's clock.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(harness.wallNow.time_since_epoch()).count();
    // kKeyB is 32 bytes of 'B', kKeyC of 'C': the daemon lists them in hex; kKeyD is not listed.
    auto hexOf = [](char byte) {
        std::string hex;
        for (int i = 0; i < 32; ++i) {
            // Two digits for each byte give the 64 characters of a 32-byte key. The cast keeps the
            // value from being negative where char is signed.
            hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
        }
        return hex;
    };
    // The lines that follow a "public_key" line belong to that peer, so their order matters. Bea's
    // handshake is 30 seconds old and counts as recent; Carl's, at 600 seconds, does not, although
    // his peer has traffic and a round trip like hers.
    const std::string debug =
        "listen_port=51820\npublic_key=" + hexOf('B') + "\nlast_handshake_time_sec=" + std::to_string(now - 30) +
        "\nrx_bytes=92\nround_trip_usec=23400\npublic_key=" + hexOf('C') +
        "\nlast_handshake_time_sec=" + std::to_string(now - 600) + "\nrx_bytes=92\nround_trip_usec=5000\n\n";
    harness.daemonAnswers([debug](const RecordedRequest& request) {
        return request.path == "/debug" ? FakeReply{200, debug} : FakeReply{200, "ok"};
    });
    stateReplies({hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"),
                                          testing::jugadorJson(kKeyC, "Carl", "10.99.0.3"),
                                          testing::jugadorJson(kKeyD, "Dani", "10.99.0.4")}))});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 1));
    const json members = harness.events.named("sala:actualizada").at(0)["miembros"];
    ASSERT_EQ(members.size(), 4u);
    // Only an online member has a delay: the round trip its tunnel timed, in milliseconds.
    struct Row {
        std::string name;
        bool online;
        std::optional<int> delayMs;
    };
    // Ana is this App, online without any handshake and without a delay. Bea's 23400 microseconds
    // become 23 whole milliseconds. Carl's 5000 are withheld because he is offline, and Dani has
    // no entry in the listing.
    const Row rows[] = {{"Ana", true, {}}, {"Bea", true, 23}, {"Carl", false, {}}, {"Dani", false, {}}};
    // Rows are matched to members by position, which the size check above makes possible: host
    // first, then the clients as listed.
    for (std::size_t i = 0; i < members.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(members[i]["nombre"], rows[i].name);
        EXPECT_EQ(members[i]["en_linea"], rows[i].online);
        EXPECT_EQ(members[i].contains("ruta"), i > 0) << "every other member is reached through the relay";
        EXPECT_EQ(members[i].contains("latencia_ms"), rows[i].delayMs.has_value());
        if (rows[i].delayMs) {
            EXPECT_EQ(members[i]["latencia_ms"], *rows[i].delayMs);
        }
    }
}

TEST_F(RoomPolling, AnAnswerInBetweenResetsTheFailureCount) {
    // Refreshes 0-3 and 5-8 get no reply; refresh 4 gets a 500, refresh 9 onwards a state that lists us.
    stateReplies({FakeReply{500, "x"}, hostState("b1")});
    failRefreshes(harness, {0, 1, 2, 3, 5, 6, 7, 8});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 1));
    EXPECT_EQ(countNamed(harness.events.events(), "sala:cerrada"), 0u);
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
}

TEST_F(RoomPolling, NothingPollsAfterTheShutdownHook) {
    stateReplies({hostState("b1")});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 2));
    app().shutdown();
    // The counts are taken after shutdown() has returned, so anything that changes them later
    // would come from a task that outlived it.
    auto polls = harness.coordinator.requests("GET", "/estado/").size();
    auto events = harness.events.events().size();
    // Five periods would wake a task that was still sleeping on this clock, and its poll would
    // then show up in the counts below.
    harness.clock->advance(harness.pollPeriod * 5);
    EXPECT_FALSE(harness.clock->hasWaiters()) << "no polling task is left to wake";
    EXPECT_EQ(harness.coordinator.requests("GET", "/estado/").size(), polls);
    EXPECT_EQ(harness.events.events().size(), events);
}

// A refresh whose reply comes after its session ended must leave the next session alone.
TEST_F(RoomPolling, LateReplyOfAnEndedSessionChangesNothing) {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    bool released = false;
    std::atomic<int> codes{0};
    harness.script.crear([&codes](const RecordedRequest&) {
        // The first room gets the code OLD1 and the next one NEW2, so the state handler can tell
        // the two sessions apart by path, and the snapshots show which one they belong to.
        return FakeReply{200, testing::crearReply(codes.fetch_add(1) == 0 ? "OLD1" : "NEW2", "10.99.0.1", "adm", "u")};
    });
    harness.script.estado([&](const RecordedRequest& request) {
        if (request.path == "/estado/OLD1") {
            std::unique_lock lock(mu);
            arrived = true;
            cv.notify_all();
            // Holds the first session's refresh open until the second session is running, then
            // answers 404, an answer that would close the session it is applied to.
            cv.wait(lock, [&] { return released; });
            return FakeReply{404, "gone"};
        }
        return hostState("b1");
    });

    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    {
        std::unique_lock lock(mu);
        // The leave must come while the request is in the server's hands. Without this wait it
        // could come before the refresh was sent, and there would be no late reply to test.
        cv.wait(lock, [&] { return arrived; });
    }
    // The reply is still held at this point, so the leave has to return without waiting for it.
    EXPECT_EQ(app().Desconectar(), json({{"ok", true}}));  // a leave during a refresh
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 1));
    {
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();

    // Counted after the release, so the three further updates give the old reply time to arrive
    // and do damage, if it could, before the checks.
    std::size_t seen = harness.events.named("sala:actualizada").size();
    ASSERT_TRUE(waitForEvents("sala:actualizada", seen + 3));
    EXPECT_EQ(countNamed(harness.events.events(), "sala:cerrada"), 0u);
    EXPECT_EQ(app().ObtenerEstadoSesion()["codigo"], "NEW2");
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
    EXPECT_EQ(harness.coordinator.requests("GET", "/estado/OLD1").size(), 1u) << "the old task polls no more";
    for (const auto& snapshot : harness.events.named("sala:actualizada")) {
        EXPECT_EQ(snapshot["codigo"], "NEW2");
    }
    app().shutdown();  // the handlers above refer to this test's locals
}

// A server that offers the room watch: the state carries "cambios", and a watch waits for a change.
class RoomWatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Longer than a test waits too: a watch that ends early was abandoned, not timed out.
        harness.httpTimeout = std::chrono::seconds(60);
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        harness.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    }

    // Adds the counter to an ordinary state with this App as host. The App sends the number it was
    // last given back as "?esperar=", so a test can predict the next request from it.
    FakeReply stateWith(std::uint64_t changes, json clients = json::array()) {
        json state = json::parse(
            testing::estadoReply("b1", testing::jugadorJson(own, "Ana", "10.99.0.1"), std::move(clients)));
        state["cambios"] = changes;
        return FakeReply{200, state.dump()};
    }

    std::vector<std::string> stateTargets() {
        std::vector<std::string> targets;
        for (const auto& request : harness.coordinator.requests("GET", "/estado/")) {
            // The target keeps the query, which is what separates a watch from a plain read.
            targets.push_back(request.target);
        }
        return targets;
    }

    std::string own;
    AppHarness harness;
};

TEST_F(RoomWatch, ANewMemberArrivesThroughTheWatchWithoutWaitingForThePeriod) {
    // The plain read gives counter 1, the watch on 1 gives counter 2 with Bea in the room, and the
    // watch on 2 gives the same counter again. Each step is reached only if the App took the
    // counter from the answer before.
    harness.script.estado([this](const RecordedRequest& request) {
        if (request.target.ends_with("?esperar=1")) {
            return stateWith(2, json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2")}));
        }
        return stateWith(request.target.ends_with("?esperar=2") ? 2 : 1);
    });
    ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.eventually([&] { return !harness.daemon.requests("POST", "/add_peer").empty(); }));
    EXPECT_EQ(json::parse(harness.daemon.requests("POST", "/add_peer").at(0).body)["public_key"], kKeyB);
    ASSERT_TRUE(harness.eventually([&] { return stateTargets().size() >= 3; }));
    const std::vector<std::string> targets = stateTargets();
    EXPECT_EQ(targets[0], "/estado/ABCD");
    EXPECT_EQ(targets[1], "/estado/ABCD?esperar=1");
    EXPECT_EQ(targets[2], "/estado/ABCD?esperar=2");
}

// Ending the session abandons a watch in flight: the shutdown does not wait for the server's answer.
TEST_F(RoomWatch, ShutdownDoesNotWaitForAWatchInFlight) {
    // Shared with the server's thread, which may still be answering the held watch after this test.
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool watching = false;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    harness.script.estado([this, hold](const RecordedRequest& request) {
        if (request.target.find("esperar") == std::string::npos) {
            return stateWith(1);
        }
        std::unique_lock lock(hold->mu);
        hold->watching = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->released; });
        return stateWith(1);
    });
    ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
    // Shutdown is called only once the server is holding the watch, so the request is certain to
    // be in flight.
    ASSERT_TRUE(harness.eventually([&] {
        std::lock_guard lock(hold->mu);
        return hold->watching;
    }));
    // Runs on a thread of its own so that a shutdown that blocks shows up as a failed check and
    // does not hang the test. The 30 seconds are less than the 60 of the HTTP timeout, so a watch
    // that merely timed out could not make it pass.
    auto closing = std::async(std::launch::async, [this] { harness.app().shutdown(); });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    {
        std::lock_guard lock(hold->mu);
        // The watch is released whether or not the check above held, because get() below would
        // otherwise wait for a shutdown that may itself be stuck on it.
        hold->released = true;
    }
    hold->cv.notify_all();
    closing.get();
    EXPECT_EQ(harness.daemon.requests("POST", "/down").size(), 1u);
}

TEST_F(RoomWatch, AWatchAnsweredWithoutAStateFallsBackToThePeriod) {
    // The plain read offers the counter, so the App tries a watch, and the 503 gives it no state.
    // Request 2 is that watch, and the question is when request 3 comes.
    harness.script.estado([this](const RecordedRequest& request) {
        return request.target.find("esperar") != std::string::npos ? FakeReply{503, "ocupado"} : stateWith(1);
    });
    ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.eventually([&] { return stateTargets().size() >= 2; }));
    // The next request is due a period later; none may come in the meantime.
    ASSERT_TRUE(harness.clock->awaitWaiter());
    harness.clock->advance(harness.pollPeriod / 2);
    // After half a period the task must be asleep again, or still. Waiting for that before
    // counting means that a request sent too early would have been noticed.
    ASSERT_TRUE(harness.clock->awaitWaiter());
    EXPECT_EQ(stateTargets().size(), 2u);
    EXPECT_EQ(harness.app().ObtenerEstadoSesion()["conectado"], true);
}

TEST_F(RoomWatch, AWatchDeclinedAtOnceWaitsAPeriodBeforeTheNext) {
    // A busy server answers every watch at once with the state it already gave.
    harness.script.estado([this](const RecordedRequest&) { return stateWith(1); });
    ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.eventually([&] { return stateTargets().size() >= 2; }));
    ASSERT_TRUE(harness.clock->awaitWaiter());
    harness.clock->advance(harness.pollPeriod / 2);
    ASSERT_TRUE(harness.clock->awaitWaiter());
    EXPECT_EQ(stateTargets().size(), 2u) << "the next watch is due a period later";
}

TEST_F(RoomPolling, AServerWithoutTheCounterIsReadPlainOnThePeriod) {
    // hostState carries no "cambios", so there is no number to wait on and each of the three
    // refreshes must go without a query.
    stateReplies({hostState("b1")});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(waitForEvents("sala:actualizada", 3));
    for (const auto& request : harness.coordinator.requests("GET", "/estado/")) {
        EXPECT_EQ(request.target, "/estado/ABCD");
    }
}

// The fake daemon's side of a restart: a new token in the token file, no tunnel, the old token refused.
class RestartingDaemon {
public:
    explicit RestartingDaemon(AppHarness& harness) : harness_(harness) {
        harness.daemonAnswers([state = state_](const RecordedRequest& request) {
            std::lock_guard lock(state->mu);
            // "/ping" is answered without a token. For any other path an outdated token gives 401,
            // so after a restart the App gets nowhere until it has read the token file again.
            if (request.path != "/ping" && request.header("X-Quintarel-Token") != state->token) {
                return FakeReply{401, "unauthorized\n"};
            }
            if (request.path == "/up") {
                // The tunnel exists only after an accepted "/up", and "/debug" follows this flag.
                // A refused one leaves the daemon without a tunnel.
                state->tunnel = state->upStatus == 200;
                return FakeReply{state->upStatus, state->upStatus == 200 ? "" : "no\n"};
            }
            if (request.path == "/debug") {
                return state->tunnel ? FakeReply{200, "listen_port=51820\n\n"}
                                     : FakeReply{400, "WireGuard device not initialized\n"};
            }
            return FakeReply{200, ""};
        });
    }

    // The daemon comes back with `token`; its "/up" then answers `upStatus`.
    void restart(std::string token, int upStatus) {
        // The temporary stream is closed at the end of this statement, so the new token is in the
        // file before the daemon begins to refuse the old one.
        std::ofstream(harness_.dir.path() / "quintarel_daemon.token") << token;
        std::lock_guard lock(state_->mu);
        state_->token = std::move(token);
        state_->tunnel = false;
        state_->upStatus = upStatus;
    }

private:
    struct State {
        std::mutex mu;
        std::string token{testing::kDaemonToken};
        bool tunnel = false;
        int upStatus = 200;
    };
    AppHarness& harness_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

constexpr std::string_view kNewDaemonToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST_F(RoomPolling, ARestartedDaemonGetsTheSameTunnelAndEveryMemberAgain) {
    quintarel::testing::LogCapture log;
    RestartingDaemon daemon(harness);
    stateReplies({hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2"),
                                          testing::jugadorJson(kKeyC, "Carl", "10.99.0.3")}))});
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // Both members and at least one "/debug" check have to be in before the restart, so that the
    // two additions after it can be told from the first two.
    ASSERT_TRUE(harness.eventually([&] { return peersAdded().size() == 2; }));
    ASSERT_TRUE(harness.eventually([&] { return !harness.daemon.requests("POST", "/debug").empty(); }));

    daemon.restart(std::string(kNewDaemonToken), 200);
    ASSERT_TRUE(harness.eventually([&] { return peersAdded().size() == 4; }));
    auto ups = harness.daemon.requests("POST", "/up");
    // At least two: the one from creating the room and the one after the restart. The first and
    // the last are compared, so attempts in between do no harm.
    ASSERT_GE(ups.size(), 2u);
    EXPECT_EQ(ups.back().body, ups.front().body) << "same virtual IP, key and relay hello";
    EXPECT_NE(ups.back().body.find("\"hello\""), std::string::npos);
    // The new token in the header shows that the App read the file again and did not go on with
    // the one from the start.
    EXPECT_EQ(ups.back().header("X-Quintarel-Token"), kNewDaemonToken);
    EXPECT_EQ(peersAdded(), (std::vector<std::string>{std::string(kKeyB), std::string(kKeyC), std::string(kKeyB),
                                                      std::string(kKeyC)}));
    EXPECT_TRUE(harness.events.named("sala:cerrada").empty());
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
    EXPECT_TRUE(log.contains("[INFO] El daemon ya no tiene el túnel (¿se reinició?). Levantándolo de nuevo.\n"));
    // The lost tunnel is raised again directly, without first asking the daemon to take the old
    // one down.
    EXPECT_TRUE(harness.daemon.requests("POST", "/down").empty());
}

TEST_F(RoomPolling, ATunnelThatCannotBeRaisedAgainEndsTheSessionWithASentence) {
    struct Case {
        std::string name;
        bool daemonGone;  // else the restarted daemon refuses "/up"
        std::string reason;
    };
    const Case cases[] = {
        {"up refused", false,
         "El servicio Quintarel de este equipo se reinició y no se pudo volver a abrir el túnel. Vuelve a crear o "
         "unirte a la sala."},
        {"daemon gone", true,
         "Se ha perdido la conexión con el servicio Quintarel de este equipo. Comprueba que está en marcha y vuelve a "
         "crear o unirte a la sala."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness local;
        local.start();
        local.useFakeCoordinator();
        const std::string key = local.pubkey();
        RestartingDaemon daemon(local);
        local.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
        });
        local.script.estado([key](const RecordedRequest&) {
            return FakeReply{200, testing::estadoReply("b1", testing::jugadorJson(key, "Ana", "10.99.0.1"),
                                                       json::array())};
        });
        local.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
        ASSERT_TRUE(local.app().CrearMundo("Ana").OK);
        // The session has checked its tunnel at least once before the daemon changes, so the
        // failure hits a running session and not its creation.
        ASSERT_TRUE(local.eventually([&] { return !local.daemon.requests("POST", "/debug").empty(); }));
        if (c.daemonGone) {
            // A stopped server answers nothing, not even "/debug". In the other case the daemon is
            // reachable but turns down "/up" with 500, and the two must be reported in different
            // words.
            local.daemon.stop();
        } else {
            daemon.restart(std::string(kNewDaemonToken), 500);
        }
        ASSERT_TRUE(local.events.waitFor([](const Events& events) { return countNamed(events, "sala:cerrada") >= 1; }));
        EXPECT_EQ(local.events.named("sala:cerrada").at(0), json({{"motivo", c.reason}}));
        EXPECT_EQ(local.app().ObtenerEstadoSesion(), json({{"conectado", false}}));
        // A stopped daemon can record no "/down", so the check applies only to the one that still
        // answers.
        if (!c.daemonGone) {
            EXPECT_EQ(local.daemon.requests("POST", "/down").size(), 1u) << "no tunnel is left behind";
        }
        // The service still answers: the room must not keep a host that can no longer be reached.
        const auto left = local.coordinator.requests("DELETE", "/cerrar/");
        ASSERT_EQ(left.size(), 1u) << "the room is left on the service";
        // The service is told with this App's own key. SessionEnds expects the opposite, no such
        // request, because there it was the service that ended or lost the room.
        EXPECT_EQ(left[0].params.at("pubkey"), key);
    }
}

// A tunnel raised again reaches the members at the refresh that follows, which is a plain read: a
// watch would hand them only once the room changed or the server's wait ended (never, here).
TEST_F(RoomPolling, ARestartedDaemonGetsTheMembersWithoutWaitingForTheRoomToChange) {
    // Shared with the server's threads, which hold every watch until it is given a ticket.
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        int watches = 0;
        int tickets = 0;
        bool released = false;
    };
    auto hold = std::make_shared<Hold>();
    // Opens the held watches when the test body is left, also through a failed ASSERT, before the
    // fixture is torn down. Otherwise a server thread could stay in its wait.
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() {
            std::lock_guard lock(hold->mu);
            hold->released = true;
            hold->cv.notify_all();
        }
    } release{hold};
    RestartingDaemon daemon(harness);
    json state = json::parse(hostState("b1", json::array({testing::jugadorJson(kKeyB, "Bea", "10.99.0.2")})).body);
    state["cambios"] = 1;
    // Each answer is the same state with counter 1, so a watch that is let through ends without
    // news and cannot be what brings Bea to the new tunnel.
    harness.script.estado([hold, reply = FakeReply{200, state.dump()}](const RecordedRequest& request) {
        if (request.target.find("esperar") != std::string::npos) {
            std::unique_lock lock(hold->mu);
            ++hold->watches;
            hold->cv.notify_all();
            hold->cv.wait(lock, [&] { return hold->released || hold->tickets > 0; });
            // One ticket lets one watch through and the next is held again. The condition keeps
            // the number from going below zero when a watch is let out by released.
            hold->tickets -= hold->tickets > 0 ? 1 : 0;
        }
        return reply;
    });
    auto targets = [&] {
        std::vector<std::string> seen;
        for (const auto& request : harness.coordinator.requests("GET", "/estado/")) {
            seen.push_back(request.target);
        }
        return seen;
    };

    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    // A first watch on the server means that the plain read is finished, and with it the handing
    // over of Bea, which the next check relies on.
    ASSERT_TRUE(harness.eventually([&] {
        std::lock_guard lock(hold->mu);
        return hold->watches == 1;
    }));
    ASSERT_EQ(peersAdded().size(), 1u);
    daemon.restart(std::string(kNewDaemonToken), 200);
    // The last tunnel check came before the watch was sent: a period later, the next one is due.
    harness.clock->advance(harness.pollPeriod);
    {
        // The watch under way ends with nothing new; the tunnel check comes before the next refresh.
        std::lock_guard lock(hold->mu);
        hold->tickets = 1;
        hold->cv.notify_all();
    }
    // The first "/up" belongs to the creation of the room, the second raises the tunnel on the
    // restarted daemon.
    ASSERT_TRUE(harness.eventually([&] { return harness.daemon.requests("POST", "/up").size() == 2; }));
    EXPECT_TRUE(harness.eventually([&] { return peersAdded().size() == 2; })) << "the member reaches the new tunnel";
    const std::vector<std::string> seen = targets();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "/estado/ABCD");
    EXPECT_EQ(seen[1], "/estado/ABCD?esperar=1");
    // The raised tunnel makes the App leave out the counter for one read. A second "?esperar=1"
    // here would be held by the server for lack of tickets, and Bea would not be handed again.
    EXPECT_EQ(seen[2], "/estado/ABCD") << "a plain read after the tunnel is raised again";
}

}  // namespace
}  // namespace quintarel::gui
