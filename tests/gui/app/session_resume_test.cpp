#include "tests/gui/app/app_harness.h"

#include "common/encoding.h"
#include "common/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quintarel::gui {
namespace {

using nlohmann::json;
using testing::AppHarness;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::string_view kAdminToken = "adm-secreto";
constexpr std::string_view kUdpToken = "udp-secreto";
constexpr std::string_view kGuestKey = "R3Vlc3RHdWVzdEd1ZXN0R3Vlc3RHdWVzdEd1ZXN0R3U=";

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A record as the program leaves it: for this user only, or it is not read at all.
void writeRecord(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::optional<Key> toKey(const std::string& hex) {
    std::optional<Bytes> bytes = fromHex(hex);
    if (!bytes || bytes->size() != Key{}.size()) {
        return std::nullopt;
    }
    Key key{};
    std::ranges::copy(*bytes, key.begin());
    return key;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A host creates a room, and its program ends without leaving it, as a crash does; the daemon's tunnel
// stays, with the key that "/up" gave it.
class SessionResume : public ::testing::Test {
public:
    void SetUp() override {
        harness.start();
        harness.useFakeCoordinator();
        own = harness.pubkey();
        harness.script.crear([](const RecordedRequest&) {
            return FakeReply{200, testing::crearReply("ABCD", "10.99.0.1", kAdminToken, kUdpToken)};
        });
        harness.script.estado([this](const RecordedRequest&) {
            return FakeReply{200,
                             testing::estadoReply("b1", testing::jugadorJson(own, "Ana", "10.99.0.1"),
                                                  json::array({testing::jugadorJson(kGuestKey, "Caro", "10.99.0.2")}))};
        });
        harness.script.cerrar([](const RecordedRequest&) { return FakeReply{200, "ok"}; });
        ASSERT_TRUE(harness.app().CrearMundo("Ana").OK);
        auto up = harness.daemon.requests("POST", "/up");
        ASSERT_EQ(up.size(), 1u);
        privateKeyHex = json::parse(up[0].body)["private_key"];
    }

    // The daemon's "/debug" answered with `status`: 200 lists a tunnel of the key "/up" gave (of
    // `tunnelKey` when given) with the guest as its peer.
    void daemonDebugAnswers(int status, std::optional<Key> tunnelKey = std::nullopt) {
        if (!tunnelKey) {
            tunnelKey = publicKeyFor(*toKey(privateKeyHex));
        }
        std::string listing = status == 200 ? "device_pubkey=" + toHex(*tunnelKey) +
                                                  "\nlisten_port=51820\npublic_key=" + toHex(*fromBase64(kGuestKey)) +
                                                  "\nlast_handshake_time_sec=0\n\n"
                                            : "WireGuard device not initialized\n";
        harness.daemonAnswers([listing, status](const RecordedRequest& request) {
            return request.path == "/debug" ? FakeReply{status, listing} : FakeReply{200, "ok"};
        });
    }

    std::string own;
    std::string privateKeyHex;
    AppHarness harness;
};

TEST_F(SessionResume, TheRecordIsTheUsersOnlyAndHoldsNoPrivateKey) {
    const auto file = harness.sessionFile();
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(file.parent_path()), 0700);
    std::string text = readText(file);
    EXPECT_EQ(text.find(privateKeyHex), std::string::npos);
    json record = json::parse(text);
    EXPECT_EQ(record["codigo"], "ABCD");
    EXPECT_EQ(record["rol"], "HOST");
    EXPECT_EQ(record["admin_token"], kAdminToken);
    EXPECT_EQ(record["pubkey"], own);

    // A session that ends, however it ends, takes its record with it.
    EXPECT_EQ(harness.app().Desconectar(), json({{"ok", true}}));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SessionResume, AHostsNextProgramGoesOnWithTheRoomAndTheTunnelsKey) {
    harness.endWithoutShutdown();
    daemonDebugAnswers(200);
    const std::size_t creates = harness.coordinator.requests("POST", "/crear").size();
    App& app = harness.start();

    EXPECT_EQ(app.ObtenerEstadoSesion(), json({{"conectado", true},
                                               {"codigo", "ABCD"},
                                               {"virtual_ip", "10.99.0.1"},
                                               {"rol", "HOST"},
                                               {"nombre", "Ana"}}));
    // No new room, no new tunnel: the room's state is read, and the guest the tunnel has is not handed again.
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(harness.coordinator.requests("POST", "/crear").size(), creates);
    EXPECT_EQ(harness.daemon.requests("POST", "/up").size(), 1u);
    EXPECT_TRUE(harness.daemon.requests("POST", "/add_peer").empty());

    // Its leave is the host's, with the same key, and the room's admin token still works for expelling.
    EXPECT_EQ(app.ExpulsarCliente(std::string(kGuestKey)), json({{"ok", true}}));
    EXPECT_EQ(app.Desconectar(), json({{"ok", true}}));
    auto leaves = harness.coordinator.requests("DELETE", "/cerrar/ABCD");
    ASSERT_FALSE(leaves.empty());
    EXPECT_EQ(leaves.back().params.at("pubkey"), own);
    EXPECT_FALSE(std::filesystem::exists(harness.sessionFile()));
}

// The taken-over session has no private key to raise a lost tunnel again with: it ends, and says so.
TEST_F(SessionResume, ATakenOverSessionWhoseTunnelIsLostEnds) {
    harness.endWithoutShutdown();
    daemonDebugAnswers(200);
    App& app = harness.start();
    ASSERT_EQ(app.ObtenerEstadoSesion()["conectado"], true);
    daemonDebugAnswers(400);
    ASSERT_TRUE(harness.events.waitFor([](const auto& events) {
        return std::ranges::any_of(events, [](const auto& event) { return event.first == "sala:cerrada"; });
    }));
    EXPECT_EQ(harness.events.named("sala:cerrada").at(0)["motivo"],
              "El servicio Quintarel de este equipo se reinició y no se pudo volver a abrir el túnel. Vuelve a "
              "crear o unirte a la sala.");
    EXPECT_EQ(harness.daemon.requests("POST", "/up").size(), 1u) << "no tunnel raised with another key";
    EXPECT_EQ(app.ObtenerEstadoSesion(), json({{"conectado", false}}));
    EXPECT_FALSE(std::filesystem::exists(harness.sessionFile()));
}

TEST_F(SessionResume, WithoutTheTunnelTheNextProgramStartsWithoutSession) {
    struct Case {
        const char* name;
        std::function<void(SessionResume&)> arrange;
    };
    const Case cases[] = {
        {"the daemon holds no tunnel", [](SessionResume& t) { t.daemonDebugAnswers(400); }},
        {"the daemon cannot tell", [](SessionResume& t) { t.daemonDebugAnswers(500); }},
        {"the record does not read",
         [](SessionResume& t) {
             t.daemonDebugAnswers(200);
             writeRecord(t.harness.sessionFile(), "{\"codigo\": 3}");
         }},
        {"others may read the record",
         [](SessionResume& t) {
             t.daemonDebugAnswers(200);
             std::filesystem::permissions(t.harness.sessionFile(), std::filesystem::perms::others_read,
                                          std::filesystem::perm_options::add);
         }},
        // The daemon serves every user of the computer: another's session may hold its tunnel now.
        {"the daemon's tunnel has another key",
         [](SessionResume& t) { t.daemonDebugAnswers(200, generateKeyPair().publicKey); }},
        {"the record names a server the settings do not",
         [](SessionResume& t) {
             t.daemonDebugAnswers(200);
             json record = json::parse(readText(t.harness.sessionFile()));
             record["api_base"] = "http://203.0.113.9:8000";
             writeRecord(t.harness.sessionFile(), record.dump());
         }},
    };
    const std::string saved = readText(harness.sessionFile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness.endWithoutShutdown();
        writeRecord(harness.sessionFile(), saved);
        c.arrange(*this);
        App& app = harness.start();
        EXPECT_EQ(app.ObtenerEstadoSesion(), json({{"conectado", false}}));
        EXPECT_FALSE(std::filesystem::exists(harness.sessionFile()));
    }
}

}  // namespace
}  // namespace quintarel::gui
