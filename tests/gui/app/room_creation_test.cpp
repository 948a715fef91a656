#include "common/encoding.h"
#include "common/keys.h"
#include "tests/gui/app/app_harness.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kAdminToken = "adm+/=secreto-1";
constexpr std::string_view kUdpToken = "udp-secreto-2";
constexpr std::string_view kHostKey = "SG9zdEhvc3RIb3N0SG9zdEhvc3RIb3N0SG9zdEhvc3Q=";

// The room snapshots among the events that App has sent.
std::size_t snapshots(const std::vector<std::pair<std::string, json>>& events) {
    return static_cast<std::size_t>(std::ranges::count_if(events, [](const auto& event) {
        return event.first == "sala:actualizada";
    }));
}

class RoomCreation : public ::testing::Test {
protected:
    void SetUp() override {
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        harness.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", kAdminToken, kUdpToken)};
        });
        harness.script.unirse([](const RecordedRequest&) {
            return FakeReply{
                200, testing::unirseReply("10.99.0.7", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"), kUdpToken)};
        });
        harness.script.estado([this](const RecordedRequest& request) {
            bool host = request.path == "/estado/ABCD";
            json self = testing::jugadorJson(own, "Ana", host ? "10.99.0.1" : "10.99.0.7");
            return FakeReply{200, host ? testing::estadoReply("b1", self, json::array())
                                       : testing::estadoReply("b1", testing::jugadorJson(kHostKey, "Host", "10.99.0.1"),
                                                              json::array({self}))};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
    }

    App& app() { return harness.app(); }

    // The relay the tunnel of a room the service places on `placed` is raised with.
    std::string relayOfATunnelPlacedOn(const std::string& placed) {
        harness.script.crear([placed](const RecordedRequest&) {
            json reply = json::parse(testing::crearReply("ABCD", "10.99.0.1", kAdminToken, kUdpToken));
            reply["relay"] = placed;
            return FakeReply{200, reply.dump()};
        });
        EXPECT_TRUE(app().CrearMundo("Ana").OK);
        auto up = harness.daemon.requests("POST", "/up");
        return up.size() == 1 ? json::parse(up[0].body)["relay"].get<std::string>() : std::string();
    }

    std::vector<std::string> daemonPaths() {
        std::vector<std::string> paths;
        for (const auto& request : harness.daemon.requests()) {
            paths.push_back(request.path);
        }
        return paths;
    }

    // Before the harness: the polling task, which the harness stops, reads it through the handlers.
    std::string own;
    AppHarness harness;
};

TEST_F(RoomCreation, ARoomPlacedOnAnotherRelayIsReachedThere) {
    EXPECT_EQ(relayOfATunnelPlacedOn("127.0.0.2:51999"), "127.0.0.2:51999");
}

TEST_F(RoomCreation, ARoomPlacedOnARelayThatIsNoneKeepsTheApiHostsRelay) {
    EXPECT_EQ(relayOfATunnelPlacedOn("239.255.255.250:1900"), "127.0.0.1:51820");
}

TEST_F(RoomCreation, CreateRegistersRaisesTheTunnelAndStartsPolling) {
    quintarel::testing::LogCapture log;
    ResultadoConexion result = app().CrearMundo("Ana");
    ASSERT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.toJson(), json({{"ok", true}, {"codigo", "ABCD"}, {"virtual_ip", "10.99.0.1"}}));
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", true},
                                                 {"codigo", "ABCD"},
                                                 {"virtual_ip", "10.99.0.1"},
                                                 {"rol", "HOST"},
                                                 {"nombre", "Ana"}}));

    auto crear = harness.coordinator.requests("POST", "/crear");
    ASSERT_EQ(crear.size(), 1u);
    EXPECT_EQ(crear[0].header("Content-Type"), "application/json");
    EXPECT_EQ(crear[0].body,
              R"({"pubkey":")" + own +
                  R"(","nombre":"Ana","endpoint":"","endpoint_local":"127.0.0.1:51820","public_ip":"203.0.113.7"})");

    auto up = harness.daemon.requests("POST", "/up");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].header("X-Quintarel-Token"), testing::kDaemonToken);
    json upBody = json::parse(up[0].body);
    EXPECT_EQ(up[0].body.find("\"private_key\""), 1u) << "private_key comes first";
    EXPECT_EQ(upBody["virtual_ip"], "10.99.0.1");
    // The tunnel keeps the relay's binding fresh with the same hello the session client sent.
    EXPECT_EQ(upBody["relay"], "127.0.0.1:51820");
    EXPECT_EQ(upBody["hello"], "Quintarel_HELLO:ABCD:HOST:" + own + ":" + std::string(kUdpToken));
    std::string privateHex = upBody["private_key"];
    ASSERT_EQ(privateHex.size(), 64u);
    EXPECT_EQ(privateHex, toHex(*fromHex(privateHex))) << "lowercase hexadecimal";
    Key privateKey{};
    auto bytes = *fromHex(privateHex);
    std::copy(bytes.begin(), bytes.end(), privateKey.begin());
    EXPECT_EQ(toBase64(publicKeyFor(privateKey)), own) << "the tunnel's key is the one registered";

    EXPECT_EQ(daemonPaths().front(), "/ping");
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) { return snapshots(events) >= 1; }));
    auto snapshot = harness.events.named("sala:actualizada").at(0);
    EXPECT_EQ(snapshot["codigo"], "ABCD");
    ASSERT_EQ(snapshot["miembros"].size(), 1u);
    EXPECT_EQ(snapshot["miembros"][0]["es_yo"], true);
    EXPECT_EQ(snapshot["miembros"][0]["rol"], "HOST");
    EXPECT_EQ(snapshot["miembros"][0]["endpoint"], "127.0.0.1:51820");

    EXPECT_TRUE(log.contains("[DEBUG] Creando sala en " + harness.coordinator.baseURL() + "/crear\n"));
    EXPECT_TRUE(log.contains("[DEBUG] Respuesta del servidor (código 200): "));
    EXPECT_TRUE(log.contains("[INFO] Sala creada con éxito: ABCD, VIP: 10.99.0.1\n"));
    EXPECT_FALSE(log.contains(kAdminToken)) << log.text();
    EXPECT_FALSE(log.contains(kUdpToken)) << log.text();
    EXPECT_FALSE(log.contains(privateHex));
    EXPECT_FALSE(log.contains(testing::kDaemonToken));
}

TEST_F(RoomCreation, EveryRequestCarriesVersionAndApiKey) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) { return snapshots(events) >= 1; }));
    app().Desconectar();
    auto all = harness.coordinator.requests();
    auto daemon = harness.daemon.requests();
    all.insert(all.end(), daemon.begin(), daemon.end());
    ASSERT_GE(all.size(), 6u);
    for (const auto& request : all) {
        SCOPED_TRACE(request.method + " " + request.path);
        EXPECT_EQ(request.header("X-Client-Version"), "1.0.0");
        EXPECT_EQ(request.header("X-API-Key"), testing::kApiKey);
    }
}

TEST_F(RoomCreation, JoinNormalisesTheCodeAndAddsTheHostRightAfterTheTunnel) {
    quintarel::testing::LogCapture log;
    ResultadoConexion result = app().UnirseAMundo("  abcd \t", "Ana");
    ASSERT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.Codigo, "ABCD");
    EXPECT_EQ(result.VirtualIP, "10.99.0.7");
    EXPECT_EQ(app().ObtenerEstadoSesion()["rol"], "CLIENTE");
    EXPECT_EQ(app().ObtenerEstadoSesion()["codigo"], "ABCD");

    auto unirse = harness.coordinator.requests("POST", "/unirse/");
    ASSERT_EQ(unirse.size(), 1u);
    EXPECT_EQ(unirse[0].path, "/unirse/ABCD");

    auto paths = daemonPaths();
    ASSERT_GE(paths.size(), 4u);
    // "/routes": whether the daemon takes direct paths, asked before the record is sent.
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 4),
              (std::vector<std::string>{"/ping", "/routes", "/up", "/add_peer"}));
    auto peers = harness.daemon.requests("POST", "/add_peer");
    EXPECT_EQ(peers[0].body, R"({"endpoint":"127.0.0.1:51820","public_key":")" + std::string(kHostKey) +
                                 R"(","virtual_ip":"10.99.0.1"})");
    EXPECT_TRUE(log.contains("[DEBUG] Uniendo a sala ABCD en " + harness.coordinator.baseURL() + "/unirse\n"));
    EXPECT_TRUE(log.contains("[DEBUG] Host endpoint elegido: 127.0.0.1:51820\n"));
    EXPECT_TRUE(log.contains("[INFO] Cliente unido a sala ABCD, VIP: 10.99.0.7\n"));

    // The first refresh knows the host already: nobody else is handed to the daemon.
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) { return snapshots(events) >= 2; }));
    EXPECT_EQ(harness.daemon.requests("POST", "/add_peer").size(), 1u);
}

TEST_F(RoomCreation, CodeIsOnePercentEncodedPathSegment) {
    app().UnirseAMundo("a/b?c", "Ana");
    auto unirse = harness.coordinator.requests("POST", "/unirse/");
    ASSERT_EQ(unirse.size(), 1u);
    EXPECT_EQ(unirse[0].target, "/unirse/A%2FB%3FC");
}

constexpr std::string_view kNoServer =
    "No se pudo contactar con el servidor. Comprueba tu conexión a Internet e inténtalo de nuevo.";
constexpr std::string_view kUnreadable =
    "El servidor respondió de una forma inesperada. Inténtalo de nuevo dentro de unos minutos.";
constexpr std::string_view kTunnelFailed =
    "No se pudo abrir el túnel en este equipo. Comprueba que el servicio Quintarel está en marcha e inténtalo de "
    "nuevo.";

struct ReplyCase {
    int status;
    std::string body;
    std::string error;        // a text that ends with "..." is a prefix
    std::string logged = {};  // the reason in the log, for an answer that could not be read
};

void expectError(const ResultadoConexion& result, const std::string& expected) {
    EXPECT_FALSE(result.OK);
    EXPECT_EQ(result.Codigo, "");
    EXPECT_EQ(result.VirtualIP, "");
    if (expected.ends_with("...")) {
        EXPECT_TRUE(result.Error.starts_with(expected.substr(0, expected.size() - 3))) << result.Error;
    } else {
        EXPECT_EQ(result.Error, expected);
    }
}

// A refusal shows the service's own words; an answer that cannot be read shows a sentence, and its
// reason goes to the log.
TEST_F(RoomCreation, CreateReplyFailures) {
    const ReplyCase cases[] = {
        {404, "sala no encontrada\n", "Servidor devolvió error 404: sala no encontrada\n"},
        {500, "", "Servidor devolvió error 500: "},
        {200, "no es json", std::string(kUnreadable),
         "[ERROR] Respuesta de /crear no válida: Respuesta inválida del servidor: "},
        {200, "[1,2]", std::string(kUnreadable),
         "[ERROR] Respuesta de /crear no válida: Respuesta inválida del servidor: "},
        {200, "null", std::string(kUnreadable), "Respuesta incompleta: falta 'codigo'\n"},
        {200, R"({"codigo":7,"virtual_ip":"10.99.0.1","admin_token":"a","udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'codigo'\n"},
        {200, R"({"codigo":"ABCD","admin_token":"a","udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'virtual_ip'\n"},
        {200, R"({"codigo":"ABCD","virtual_ip":"10.99.0.1","udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'admin_token'\n"},
        {200, R"({"codigo":"ABCD","virtual_ip":"10.99.0.1","admin_token":"a"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'udp_token'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        quintarel::testing::LogCapture log;
        harness.script.crear([c](const RecordedRequest&) { return FakeReply{c.status, c.body}; });
        expectError(app().CrearMundo("Ana"), c.error);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // The guard is free again: the next attempt reaches the service instead of "Operación en curso.".
        expectError(app().CrearMundo("Ana"), c.error);
    }
    EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

TEST_F(RoomCreation, JoinReplyFailures) {
    const std::string host = testing::jugadorJson(kHostKey, "Host", "10.99.0.1").dump();
    const ReplyCase cases[] = {
        {404, "sala no encontrada", "Servidor devolvió error 404: sala no encontrada"},
        {200, "{", std::string(kUnreadable), "[ERROR] Respuesta de /unirse no válida: Respuesta inválida: "},
        {200, R"({"host":)" + host + R"(,"udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'virtual_ip'\n"},
        {200, R"({"virtual_ip":"10.99.0.7","host":"h","udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'host'\n"},
        {200, R"({"virtual_ip":"10.99.0.7","host":[],"udp_token":"u"})", std::string(kUnreadable),
         "Respuesta incompleta: falta 'host'\n"},
        {200, R"({"virtual_ip":"10.99.0.7","host":)" + host + "}", std::string(kUnreadable),
         "Respuesta incompleta: falta 'udp_token'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        quintarel::testing::LogCapture log;
        harness.script.unirse([c](const RecordedRequest&) { return FakeReply{c.status, c.body}; });
        expectError(app().UnirseAMundo("ABCD", "Ana"), c.error);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        expectError(app().UnirseAMundo("ABCD", "Ana"), c.error);
    }
    EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
}

TEST_F(RoomCreation, EmptyCodeIsAccepted) {
    harness.script.crear([](const RecordedRequest&) {
        return FakeReply{200, testing::crearReply("", "10.99.0.1", kAdminToken, kUdpToken)};
    });
    ResultadoConexion result = app().CrearMundo("Ana");
    EXPECT_TRUE(result.OK) << result.Error;
    EXPECT_EQ(result.Codigo, "");
}

TEST_F(RoomCreation, StoppedDaemonMeansNoRequestToTheService) {
    harness.daemonAnswers([](const RecordedRequest&) { return FakeReply{500, "no"}; });
    expectError(app().CrearMundo("Ana"), "El motor Quintarel no responde.");
    expectError(app().UnirseAMundo("ABCD", "Ana"), "Motor Quintarel no responde.");
    harness.daemon.stop();
    expectError(app().CrearMundo("Ana"), "El motor Quintarel no responde.");
    EXPECT_TRUE(harness.coordinator.requests().empty());
}

TEST_F(RoomCreation, ServiceWithoutAnswer) {
    quintarel::testing::LogCapture log;
    harness.coordinator.stop();
    expectError(app().CrearMundo("Ana"), std::string(kNoServer));
    expectError(app().UnirseAMundo("ABCD", "Ana"), std::string(kNoServer));
    EXPECT_TRUE(log.contains("[ERROR] Error al llamar a /crear: Post \"" + harness.coordinator.baseURL() +
                             "/crear\": "));
    EXPECT_TRUE(log.contains("[ERROR] Error al llamar a /unirse: Post \"" + harness.coordinator.baseURL() +
                             "/unirse/ABCD\": "));
}

TEST_F(RoomCreation, RefusedTunnelClosesTheHostsRoomWithTheAdminToken) {
    quintarel::testing::LogCapture log;
    harness.daemonAnswers([](const RecordedRequest& request) {
        return request.path == "/up" ? FakeReply{400, "invalid json\n"} : FakeReply{200, "ok"};
    });
    expectError(app().CrearMundo("Ana"), std::string(kTunnelFailed));

    auto cerrar = harness.coordinator.requests("DELETE", "/cerrar/");
    ASSERT_EQ(cerrar.size(), 1u);
    EXPECT_EQ(cerrar[0].path, "/cerrar/ABCD");
    EXPECT_EQ(cerrar[0].params, (std::map<std::string, std::string>{{"admin_token", std::string(kAdminToken)}}));
    EXPECT_EQ(cerrar[0].target, "/cerrar/ABCD?admin_token=adm%2B%2F%3Dsecreto-1");
    EXPECT_FALSE(cerrar[0].hasBody);
    EXPECT_TRUE(log.contains("[ERROR] Fallo activando el daemon tras crear la sala ABCD: daemon /up error: 400 "));
    EXPECT_TRUE(log.contains(
        "[LIMPIEZA] Sala ABCD limpiada en el servidor tras fallo local activando el daemon (status 200)\n"));
    EXPECT_FALSE(log.contains(kAdminToken));
    EXPECT_FALSE(log.contains("adm%2B"));
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

TEST_F(RoomCreation, RefusedTunnelMakesTheClientLeaveWithItsKey) {
    quintarel::testing::LogCapture log;
    harness.daemonAnswers([](const RecordedRequest& request) {
        return request.path == "/up" ? FakeReply{409, "busy"} : FakeReply{200, "ok"};
    });
    expectError(app().UnirseAMundo("ABCD", "Ana"), std::string(kTunnelFailed));
    auto cerrar = harness.coordinator.requests("DELETE", "/cerrar/");
    ASSERT_EQ(cerrar.size(), 1u);
    EXPECT_EQ(cerrar[0].params, (std::map<std::string, std::string>{{"pubkey", own}}));
    EXPECT_TRUE(log.contains("[ERROR] Fallo activando el daemon tras unirse a la sala ABCD: "));
    EXPECT_TRUE(log.contains("Saliendo de la sala en el servidor...\n"));
    EXPECT_TRUE(harness.daemon.requests("POST", "/add_peer").empty());
}

TEST_F(RoomCreation, CleanUpWithoutAnswerIsOnlyLogged) {
    quintarel::testing::LogCapture log;
    harness.daemonAnswers([](const RecordedRequest& request) {
        return request.path == "/up" ? FakeReply{500, "fallo"} : FakeReply{200, "ok"};
    });
    harness.intercept([](const HttpRequest& request) -> std::optional<Result<HttpResponse>> {
        if (request.method == "DELETE") {
            return Result<HttpResponse>(fail("Delete \"http://gone/cerrar/ABCD\": connection refused"));
        }
        return std::nullopt;
    });
    expectError(app().CrearMundo("Ana"), std::string(kTunnelFailed));
    EXPECT_TRUE(
        log.contains("[WARN] No se pudo limpiar la sala huérfana ABCD en el servidor (quedará hasta que expire "
                     "por tiempo): Delete \"http://gone/cerrar/ABCD\": connection refused\n"));
}

// Whatever way "/up" failed, the tunnel it may have left (a daemon finishing after the client gave up,
// or failing half-way) is taken down before the registration is undone.
TEST_F(RoomCreation, EveryFailedUpIsFollowedByDown) {
    struct UpCase {
        const char* name;
        bool join;
        std::optional<int> status;  // none: no answer within the client's time limit
    };
    const UpCase cases[] = {
        {"create refused", false, 500},
        {"join refused", true, 409},
        {"create timed out", false, std::nullopt},
        {"join timed out", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.daemonAnswers([c](const RecordedRequest& request) {
            return request.path == "/up" ? FakeReply{c.status.value_or(200), "no"} : FakeReply{200, "ok"};
        });
        harness.intercept([c](const HttpRequest& request) -> std::optional<Result<HttpResponse>> {
            if (!c.status && request.url.ends_with("/up")) {
                return Result<HttpResponse>(fail("Post \"" + request.url + "\": Timeout was reached"));
            }
            return std::nullopt;
        });
        const auto downs = harness.daemon.requests("POST", "/down").size();
        const auto leaves = harness.coordinator.requests("DELETE", "/cerrar/").size();
        ResultadoConexion result = c.join ? app().UnirseAMundo("ABCD", "Ana") : app().CrearMundo("Ana");
        EXPECT_FALSE(result.OK);
        EXPECT_EQ(harness.daemon.requests("POST", "/down").size(), downs + 1);
        EXPECT_EQ(harness.coordinator.requests("DELETE", "/cerrar/").size(), leaves + 1);
        EXPECT_EQ(daemonPaths().back(), "/down");
    }
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

// A cause named by the daemon reaches the page as its own sentence, the technical text staying in the
// log; a tunnel that came up without its address is no room either: taken down, the room closed.
TEST_F(RoomCreation, UpCausesReachThePageAsTheirSentences) {
    struct CauseCase {
        int status;
        std::string body;
        std::string cause;
        std::string shown;
    };
    const std::vector<CauseCase> cases = {
        {500, "Error creating interface: cannot load C:\\Quintarel\\wintun.dll: not found\n", "driver-missing",
         "El servicio Quintarel está en marcha, pero falta el archivo del controlador del túnel (wintun.dll) en la "
         "carpeta de instalación de Quintarel. Reinstala Quintarel para reponerlo y vuelve a intentarlo."},
        {500, "Error creating interface: wintun.dll has no WintunCreateAdapter: x\n", "driver-unusable",
         "El servicio Quintarel está en marcha, pero el archivo del controlador del túnel (wintun.dll) de la "
         "carpeta de instalación de Quintarel está dañado o no es el correcto. Reinstala Quintarel para reponerlo "
         "y vuelve a intentarlo."},
        {200, "", "address-not-applied",
         "El servicio Quintarel abrió el túnel, pero el sistema no le dio su dirección en la sala. Vuelve a "
         "intentarlo; si sigue pasando, reinicia el equipo."},
        {500, "Error creating interface: something new\n", "a-cause-of-a-later-daemon", std::string(kTunnelFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        quintarel::testing::LogCapture log;
        harness.daemonAnswers([c](const RecordedRequest& request) {
            return request.path == "/up" ? FakeReply{c.status, c.body, {{"X-Quintarel-Cause", c.cause}}}
                                         : FakeReply{200, "ok"};
        });
        const auto leaves = harness.coordinator.requests("DELETE", "/cerrar/").size();
        expectError(app().CrearMundo("Ana"), c.shown);
        EXPECT_TRUE(log.contains("[ERROR] Fallo activando el daemon tras crear la sala ABCD: daemon /up "))
            << log.text();
        EXPECT_EQ(daemonPaths().back(), "/down");
        EXPECT_EQ(harness.coordinator.requests("DELETE", "/cerrar/").size(), leaves + 1);
    }
    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
}

// A user whom the daemon's token file does not let in (not in its group) registers no room for nothing.
TEST(RoomCreationWithoutToken, NoRoomIsRegisteredAndTheUserIsToldWhy) {
    AppHarness harness;
    std::filesystem::remove(harness.dir.path() / "quintarel_daemon.token");
    harness.start();
    harness.useFakeCoordinator();
    const std::string unreadable = "Este usuario no puede leer la clave del servicio de red de Quintarel.";
    expectError(harness.app().CrearMundo("Ana"), unreadable);
    expectError(harness.app().UnirseAMundo("ABCD", "Ana"), unreadable);
    EXPECT_TRUE(harness.coordinator.requests().empty());
    EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
    EXPECT_EQ(harness.daemon.requests("GET", "/ping").size(), 2u) << "the liveness check needs no token";
}

// Holds the service's answer to "/crear" until released.
class HeldCreate {
public:
    explicit HeldCreate(AppHarness& harness) {
        harness.script.crear([this](const RecordedRequest&) {
            std::unique_lock lock(mu_);
            arrived_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", kAdminToken, kUdpToken)};
        });
    }
    void waitUntilArrived() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return arrived_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool released_ = false;
};

TEST_F(RoomCreation, SecondOperationDuringTheFirstIsRefused) {
    HeldCreate held(harness);
    auto first = std::async(std::launch::async, [this] { return app().CrearMundo("Ana"); });
    held.waitUntilArrived();

    expectError(app().CrearMundo("Bea"), "Operación en curso.");
    expectError(app().UnirseAMundo("WXYZ", "Bea"), "Operación en curso.");

    held.release();
    EXPECT_TRUE(first.get().OK);
    expectError(app().CrearMundo("Bea"), "Operación en curso.");
    EXPECT_EQ(harness.coordinator.requests("POST", "/crear").size(), 1u);
}

TEST_F(RoomCreation, ConcurrentCreatesLetExactlyOneThrough) {
    HeldCreate held(harness);
    held.release();
    auto a = std::async(std::launch::async, [this] { return app().CrearMundo("Ana"); });
    auto b = std::async(std::launch::async, [this] { return app().CrearMundo("Bea"); });
    ResultadoConexion ra = a.get();
    ResultadoConexion rb = b.get();
    EXPECT_NE(ra.OK, rb.OK);
    EXPECT_EQ((ra.OK ? rb : ra).Error, "Operación en curso.");
    EXPECT_EQ(harness.coordinator.requests("POST", "/crear").size(), 1u);
    EXPECT_EQ(harness.daemon.requests("POST", "/up").size(), 1u);
}

// Closing the program gives up what a create waits for, so the process does not wait out the client's
// time limit (long here: a shutdown that waited for it would not end within the test's bound).
TEST(RoomCreationClosing, ClosingAbandonsTheWaitsOfACreateAndUndoesItsRegistration) {
    struct Case {
        std::string name;
        bool serviceHangs;  // else the service answers, and the program closes just before the tunnel
    };
    for (const Case& c : {Case{"service not answering", true}, Case{"room registered", false}}) {
        SCOPED_TRACE(c.name);
        AppHarness harness;
        harness.httpTimeout = std::chrono::minutes(2);
        harness.start();
        harness.useFakeCoordinator();
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
        HeldCreate held(harness);
        std::promise<void> registered;
        if (!c.serviceHangs) {
            harness.intercept([&](const HttpRequest& request) -> std::optional<Result<HttpResponse>> {
                if (!request.url.ends_with("/crear")) {
                    return std::nullopt;
                }
                harness.app().beginShutdown();
                registered.set_value();
                return Result<HttpResponse>(HttpResponse{
                    200, {}, testing::crearReply("ABCD", "10.99.0.1", kAdminToken, kUdpToken)});
            });
        }
        auto create = std::async(std::launch::async, [&harness] { return harness.app().CrearMundo("Ana"); });
        if (c.serviceHangs) {
            held.waitUntilArrived();
        } else {
            registered.get_future().wait();
        }
        auto closing = std::async(std::launch::async, [&harness] {
            harness.app().beginShutdown();
            harness.app().shutdown();
        });
        EXPECT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        ASSERT_EQ(create.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        expectError(create.get(), "El programa se está cerrando.");
        held.release();
        closing.get();

        EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
        EXPECT_EQ(harness.app().ObtenerEstadoSesion(), json({{"conectado", false}}));
        auto cerrar = harness.coordinator.requests("DELETE", "/cerrar/");
        if (c.serviceHangs) {
            EXPECT_TRUE(cerrar.empty());
        } else {
            ASSERT_EQ(cerrar.size(), 1u);
            EXPECT_EQ(cerrar[0].params.at("admin_token"), kAdminToken);
        }
        expectError(harness.app().CrearMundo("Bea"), "Operación en curso.");
    }
}

// Closing the program also gives up the wait for the public IP and the daemon's "/ping", both long
// here: an operation waiting for either ends within the test's bound, having registered nothing.
TEST(RoomCreationClosing, ClosingAbandonsTheWaitForThePublicIpAndForTheDaemon) {
    struct Case {
        std::string name;
        bool ipHangs;  // else the daemon does not answer "/ping"
        bool join;
    };
    for (const Case& c : {Case{"public IP, create", true, false}, Case{"public IP, join", true, true},
                          Case{"daemon, create", false, false}, Case{"daemon, join", false, true}}) {
        SCOPED_TRACE(c.name);
        // Shared with the servers' threads, which hold the request until the end of the case.
        struct Hold {
            std::mutex mu;
            std::condition_variable cv;
            bool arrived = false;
            bool released = false;
            void wait() {
                std::unique_lock lock(mu);
                arrived = true;
                cv.notify_all();
                cv.wait(lock, [this] { return released; });
            }
        };
        auto hold = std::make_shared<Hold>();
        struct Release {
            std::shared_ptr<Hold> hold;
            ~Release() {
                std::lock_guard lock(hold->mu);
                hold->released = true;
                hold->cv.notify_all();
            }
        };
        AppHarness harness;
        const Release release{hold};
        harness.httpTimeout = std::chrono::minutes(2);
        harness.ipWait = std::chrono::minutes(2);
        if (c.ipHangs) {
            harness.echo.setHandler([hold](const RecordedRequest&) {
                hold->wait();
                return FakeReply{200, "203.0.113.7\n"};
            });
        } else {
            harness.daemonAnswers([hold](const RecordedRequest& request) {
                if (request.path == "/ping") {
                    hold->wait();
                }
                return FakeReply{200, "ok\n"};
            });
        }
        harness.start();
        harness.useFakeCoordinator();
        auto operation = std::async(std::launch::async, [&harness, join = c.join] {
            return join ? harness.app().UnirseAMundo("ABCD", "Ana") : harness.app().CrearMundo("Ana");
        });
        {
            std::unique_lock lock(hold->mu);
            ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(10), [&] { return hold->arrived; }));
        }
        // The public IP is asked for at start-up, whatever the operation does; it waits for it.
        ASSERT_EQ(operation.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

        harness.app().beginShutdown();
        ASSERT_EQ(operation.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(operation.get().OK);
        harness.app().shutdown();
        EXPECT_TRUE(harness.coordinator.requests("POST", "/").empty()) << "nothing registered";
        EXPECT_TRUE(harness.daemon.requests("POST", "/up").empty());
    }
}

// "/up" is not abandoned: the session it gives is ended by the shutdown hook.
TEST_F(RoomCreation, ShutdownDuringTheTunnelEndsTheSessionItRecords) {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    bool released = false;
    harness.daemonAnswers([&](const RecordedRequest& request) {
        if (request.path == "/up") {
            std::unique_lock lock(mu);
            arrived = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        return FakeReply{200, ""};
    });
    auto create = std::async(std::launch::async, [this] { return app().CrearMundo("Ana"); });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return arrived; });
    }
    auto closing = std::async(std::launch::async, [this] {
        app().beginShutdown();
        app().shutdown();
    });
    ASSERT_TRUE(testing::eventually([&] { return app().CrearMundo("Bea").Error == "Operación en curso."; }));
    {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    EXPECT_TRUE(create.get().OK);
    closing.get();

    EXPECT_EQ(app().ObtenerEstadoSesion(), json({{"conectado", false}}));
    EXPECT_EQ(harness.daemon.requests("POST", "/down").size(), 1u);
    auto leave = harness.coordinator.requests("DELETE", "/cerrar/");
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0].params.at("pubkey"), own);
}

// The room being made stays on one server: a switch is refused until the create has ended, and the
// session's requests all go where the room was made.
TEST_F(RoomCreation, ServerSwitchIsRefusedWhileACreateRuns) {
    HeldCreate held(harness);
    auto create = std::async(std::launch::async, [this] { return app().CrearMundo("Ana"); });
    held.waitUntilArrived();
    EXPECT_EQ(app().CambiarServidor(std::string(testing::kPrimaryHost)),
              json({{"ok", false},
                    {"error",
                     "No se puede cambiar de servidor mientras se crea una sala o se entra en una. Espera a que "
                     "termine."}}));
    held.release();
    ASSERT_TRUE(create.get().OK);

    ASSERT_TRUE(harness.events.waitFor([](const auto& events) { return snapshots(events) >= 2; }));
    EXPECT_EQ(harness.events.named("sala:cerrada").size(), 0u);
    EXPECT_EQ(app().ObtenerInfo()["api_base"], harness.coordinator.baseURL());
    app().Desconectar();
    EXPECT_EQ(harness.coordinator.requests("DELETE", "/cerrar/").size(), 1u);
    EXPECT_EQ(app().CambiarServidor(std::string(testing::kPrimaryHost))["ok"], true);
}

// The page hears which step a create or join has reached.
TEST_F(RoomCreation, EachStepIsAnnouncedInOrder) {
    auto steps = [this] {
        std::vector<std::string> seen;
        for (const auto& data : harness.events.named("sala:progreso")) {
            seen.push_back(data.at("paso"));
        }
        return seen;
    };
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(steps(), (std::vector<std::string>{"servicio", "sala", "tunel"}));
    app().Desconectar();
    harness.daemonAnswers([](const RecordedRequest& request) {
        return request.path == "/ping" ? FakeReply{500, "no"} : FakeReply{200, "ok"};
    });
    EXPECT_FALSE(app().UnirseAMundo("ABCD", "Ana").OK);
    EXPECT_EQ(steps(), (std::vector<std::string>{"servicio", "sala", "tunel", "servicio"}));
}

TEST_F(RoomCreation, ServerSwitchWaitsForTheEndOfTheSession) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    EXPECT_EQ(app().CambiarServidor(std::string(testing::kPrimaryHost)),
              json({{"ok", false},
                    {"error",
                     "No se puede cambiar de servidor mientras estás conectado a una sala. Desconéctate primero."}}));
    app().Desconectar();
    EXPECT_EQ(app().CambiarServidor(std::string(testing::kPrimaryHost))["ok"], true);
}

TEST_F(RoomCreation, NewSessionAfterLeaving) {
    ASSERT_TRUE(app().CrearMundo("Ana").OK);
    expectError(app().UnirseAMundo("ABCD", "Ana"), "Operación en curso.");
    EXPECT_EQ(app().Desconectar(), json({{"ok", true}}));
    EXPECT_TRUE(app().UnirseAMundo("ABCD", "Ana").OK);
    EXPECT_EQ(app().ObtenerEstadoSesion()["rol"], "CLIENTE");
}

}  // namespace
}  // namespace quintarel::gui
