// Answers nested deeper than any reader of them takes: the coordination server, or anyone on the path
// to a plain-HTTP secondary server, may send one, and writing one out for the log recursed once per level.
#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kHostKey = "SG9zdEhvc3RIb3N0SG9zdEhvc3RIb3N0SG9zdEhvc3Q=";
constexpr std::string_view kIlegible =
    "El servidor respondió de una forma inesperada. Inténtalo de nuevo dentro de unos minutos.";

// `object` with one more member, "extra": arrays nested 200,000 levels deep, 400 KB.
std::string withDeepMember(std::string_view object) {
    std::string text(object.substr(0, object.rfind('}')));
    return text + R"(,"extra":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
}

class DeepAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    }

    App& app() { return harness.app(); }

    // Before the harness: the polling task, which the harness stops, reads it through the handlers.
    std::string own;
    AppHarness harness;
};

TEST_F(DeepAnswers, ADeepRoomStateIsABadAnswerAndTheSessionGoesOn) {
    quintarel::testing::LogCapture log;
    harness.script.crear([](const RecordedRequest&) {
        return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", "adm", "u")};
    });
    const std::string state = testing::estadoReply("b1", testing::jugadorJson(own, "Ana", "10.99.0.1"), json::array());
    auto refreshes = std::make_shared<std::pair<std::mutex, int>>();
    harness.script.estado([state, refreshes](const RecordedRequest&) {
        std::lock_guard lock(refreshes->first);
        // The first two refreshes get the deep state, every later one the plain state.
        return FakeReply{200, refreshes->second++ < 2 ? withDeepMember(state) : state};
    });
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) {
        return std::ranges::any_of(events, [](const auto& event) { return event.first == "sala:actualizada"; });
    }));

    EXPECT_TRUE(log.contains("[ERROR] Error decodificando estado: json: nested deeper than 32 levels\n"))
        << log.text().substr(0, 2000);
    EXPECT_EQ(app().ObtenerEstadoSesion()["conectado"], true);
    EXPECT_TRUE(harness.events.named("sala:cerrada").empty());
    EXPECT_TRUE(harness.daemon.requests("POST", "/down").empty());
}

TEST_F(DeepAnswers, DeepCreateAndJoinAnswersAreRefusedBeforeAnyTunnel) {
    const std::string crear = withDeepMember(testing::crearReply("ABCD", "10.99.0.1", "adm", "u"));
    const std::string unirse =
        withDeepMember(testing::unirseReply("10.99.0.3", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), "u"));
    harness.script.crear([crear](const RecordedRequest&) { return FakeReply{200, crear}; });
    harness.script.unirse([unirse](const RecordedRequest&) { return FakeReply{200, unirse}; });

    quintarel::testing::LogCapture log;
    ResultadoConexion created = app().CrearMundo("Ana");
    EXPECT_FALSE(created.OK);
    EXPECT_EQ(created.Error, kIlegible);
    EXPECT_TRUE(log.contains("[ERROR] Respuesta de /crear no válida: Respuesta inválida del servidor: json: nested "
                             "deeper than 32 levels\n"))
        << log.text().substr(0, 2000);
    // The tokens stay out of the debug line even though the answer is no object it could read.
    EXPECT_TRUE(log.contains("[DEBUG] Respuesta del servidor (código 200): [respuesta oculta: "));
    EXPECT_FALSE(log.contains("\"adm\""));

    ResultadoConexion joined = app().UnirseAMundo("ABCD", "Ana");
    EXPECT_FALSE(joined.OK);
    EXPECT_EQ(joined.Error, kIlegible);
    EXPECT_TRUE(log.contains("[ERROR] Respuesta de /unirse no válida: Respuesta inválida: json: nested deeper than 32 "
                             "levels\n"));

    EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

}  // namespace
}  // namespace quintarel::gui
