#include "gui/daemon/daemon_client.h"

#include "gui/net/http_clients.h"
#include "tests/support/fake_daemon.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

using quintarel::testing::FakeDaemon;
using quintarel::testing::LoopbackServer;

// The token kept the way App keeps it: behind a lock.
class LockedToken final : public DaemonTokenSlot {
public:
    std::string load() const override {
        std::lock_guard lock(mu_);
        return token_;
    }
    void store(std::string token) override {
        std::lock_guard lock(mu_);
        token_ = std::move(token);
    }

private:
    mutable std::mutex mu_;
    std::string token_;
};

// The base URL of a loopback port where nothing listens: a server's port once that server has gone.
std::string unusedLoopbackBase() {
    return LoopbackServer([](const http::Request&, http::Responder) {}).base();
}

class DaemonClientTest : public ::testing::Test {
protected:
    std::filesystem::path tokenFile() const { return dir_ / "quintarel_daemon.token"; }
    void writeToken(const std::string& content) { std::ofstream(tokenFile(), std::ios::binary) << content; }

    DaemonClient client(const std::string& base) {
        return DaemonClient(makeSharedHttpClient("api-key"), token_,
                            DaemonClientOptions{.apiBase = base, .tokenPath = [this] { return tokenFile(); }});
    }

    quintarel::testing::TempDir temp_{"orvik-daemon-client"};
    std::filesystem::path dir_ = temp_.path();
    LockedToken token_;
};

TEST_F(DaemonClientTest, PingNeedsNoTokenAndOnly200IsAlive) {
    FakeDaemon daemon;
    auto daemonClient = client(daemon.server.base());
    EXPECT_TRUE(daemonClient.checkDaemon());
    daemon.pingStatus = 204;
    EXPECT_FALSE(daemonClient.checkDaemon());
    daemon.pingStatus = 500;
    EXPECT_FALSE(daemonClient.checkDaemon());

    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/ping");
    EXPECT_FALSE(requests[0].token.has_value());
    EXPECT_EQ(requests[0].apiKey, "api-key");
    EXPECT_EQ(requests[0].clientVersion, "1.0.0");

    auto down = client(unusedLoopbackBase());
    EXPECT_FALSE(down.checkDaemon());
}

TEST_F(DaemonClientTest, WithoutTokenFileNothingIsSent) {
    FakeDaemon daemon;
    quintarel::testing::LogCapture logs;
    auto daemonClient = client(daemon.server.base());
    EXPECT_TRUE(daemonClient.checkDaemon());
    auto up = daemonClient.activarDaemon("10.99.0.2", std::string(64, 'a'));
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().text.starts_with("no se pudo leer token: open " + tokenFile().string() + ": "))
        << up.error().text;
    EXPECT_TRUE(logs.contains("[WARN] No se pudo leer token: open ")) << logs.text();
    EXPECT_EQ(daemon.requests().size(), 1u);  // the ping only
}

TEST_F(DaemonClientTest, UpSendsTrimmedTokenAndOrderedBody) {
    FakeDaemon daemon;
    const std::string token(64, 'f');
    writeToken(" " + token + "\r\n");
    quintarel::testing::LogCapture logs;
    auto daemonClient = client(daemon.server.base());
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    auto up = daemonClient.activarDaemon("10.99.0.2", key);
    ASSERT_TRUE(up.has_value()) << up.error().text;

    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/up");
    EXPECT_EQ(requests[0].token, token);
    EXPECT_FALSE(requests[0].contentType.has_value());
    EXPECT_EQ(requests[0].apiKey, "api-key");
    EXPECT_EQ(requests[0].body, R"({"private_key":")" + key + R"(","virtual_ip":"10.99.0.2"})");
    EXPECT_TRUE(logs.contains("[DEBUG] Token leído: ...\n")) << logs.text();
    EXPECT_FALSE(logs.contains(token.substr(0, 8)));
    EXPECT_FALSE(logs.contains(key.substr(0, 8)));
}

TEST_F(DaemonClientTest, UpRefusalCarriesStatusAndBodyAsReceived) {
    FakeDaemon daemon;
    daemon.postStatus = 400;
    daemon.postBody = "invalid json\n";
    writeToken("t");
    auto up = client(daemon.server.base()).activarDaemon("10.99.0.2", "k");
    ASSERT_FALSE(up.has_value());
    EXPECT_EQ(up.error().text, "daemon /up error: 400 invalid json\n");
    EXPECT_EQ(up.error().cause, "");
}

// The cause the daemon names comes with the failure: with a refusal, and with a 200 whose tunnel lacks
// its address or MTU, which is no success for a room.
TEST_F(DaemonClientTest, UpCarriesTheCauseTheDaemonNamed) {
    struct Case {
        int status;
        std::string body;
        std::string cause;
        std::string text;
    };
    const std::vector<Case> cases = {
        {500, "Error creating interface: cannot load C:\\Q\\wintun.dll: x\n", "driver-missing",
         "daemon /up error: 500 Error creating interface: cannot load C:\\Q\\wintun.dll: x\n"},
        {500, "Error starting session: Access is denied.\n", "adapter-refused",
         "daemon /up error: 500 Error starting session: Access is denied.\n"},
        {200, "", "address-not-applied", "daemon /up incomplete: address-not-applied"},
        {200, "", "mtu-not-applied", "daemon /up incomplete: mtu-not-applied"},
    };
    FakeDaemon daemon;
    writeToken("t");
    auto daemonClient = client(daemon.server.base());
    for (const Case& c : cases) {
        daemon.postStatus = c.status;
        daemon.postBody = c.body;
        daemon.postCause = c.cause;
        auto up = daemonClient.activarDaemon("10.99.0.2", "k");
        ASSERT_FALSE(up.has_value()) << c.cause;
        EXPECT_EQ(up.error().text, c.text);
        EXPECT_EQ(up.error().cause, c.cause);
    }
    daemon.postStatus = 200;
    daemon.postCause.clear();
    EXPECT_TRUE(daemonClient.activarDaemon("10.99.0.2", "k").has_value());
}

TEST_F(DaemonClientTest, UpWithoutDaemonIsTheTransportError) {
    writeToken("t");
    const std::string base = unusedLoopbackBase();
    auto up = client(base).activarDaemon("10.99.0.2", "k");
    ASSERT_FALSE(up.has_value());
    EXPECT_TRUE(up.error().text.starts_with("Post \"" + base + "/up\": ")) << up.error().text;
    EXPECT_EQ(up.error().cause, "");
}

TEST_F(DaemonClientTest, EmptyTokenIsSentAndTheFileReadAgainNextTime) {
    FakeDaemon daemon;
    daemon.postStatus = 401;
    writeToken("\n");
    auto daemonClient = client(daemon.server.base());
    ASSERT_TRUE(daemonClient.leerTokenDaemon().has_value());
    EXPECT_FALSE(daemonClient.activarDaemon("10.99.0.2", "k").has_value());
    writeToken("second");
    daemonClient.desactivarDaemon();
    writeToken("third");
    daemonClient.desactivarDaemon();

    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The fake's HTTP library drops fields with an empty value, so an empty token reads as absent.
    EXPECT_EQ(requests[0].token.value_or(""), "");
    EXPECT_EQ(requests[1].token, "second");  // refused, and the file still holds it: not sent again
    EXPECT_EQ(requests[2].token, "second");  // a known token is used until the daemon refuses it
    EXPECT_EQ(requests[3].token, "third");
}

// A daemon that restarted has written a new token; the command that met the refusal goes through with it.
TEST_F(DaemonClientTest, RefusedTokenIsReadAgainOnceAndTheCommandRetried) {
    FakeDaemon daemon;
    writeToken("viejo");
    auto daemonClient = client(daemon.server.base());
    ASSERT_TRUE(daemonClient.activarDaemon("10.99.0.2", "k").has_value());

    daemon.accept("nuevo");
    writeToken("nuevo\n");
    auto up = daemonClient.activarDaemon("10.99.0.2", "k");
    ASSERT_TRUE(up.has_value()) << up.error().text;
    EXPECT_EQ(token_.load(), "nuevo");

    daemon.accept("otro");  // the file was not rewritten: one refusal, no second try
    auto refused = daemonClient.activarDaemon("10.99.0.2", "k");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text.starts_with("daemon /up error: 401")) << refused.error().text;

    std::vector<std::optional<std::string>> tokens;
    for (const auto& request : daemon.requests()) {
        tokens.push_back(request.token);
    }
    EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{"viejo", "viejo", "nuevo", "nuevo"}));
}

TEST_F(DaemonClientTest, FailedReadKeepsTheKnownToken) {
    token_.store("kept");
    auto daemonClient = client("http://127.0.0.1:1");
    EXPECT_FALSE(daemonClient.leerTokenDaemon().has_value());
    EXPECT_EQ(token_.load(), "kept");
}

TEST_F(DaemonClientTest, AddPeerAndDown) {
    FakeDaemon daemon;
    writeToken("t");
    quintarel::testing::LogCapture logs;
    auto daemonClient = client(daemon.server.base());
    EXPECT_TRUE(daemonClient.agregarPeerDaemon("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=", "198.51.100.7:51820",
                                               "10.99.0.3"));
    EXPECT_TRUE(daemonClient.agregarPeerDaemon("short", "198.51.100.7:51820", "10.99.0.4"));
    daemonClient.desactivarDaemon();

    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/add_peer");
    EXPECT_EQ(
        requests[0].body,
        R"({"endpoint":"198.51.100.7:51820","public_key":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq=","virtual_ip":"10.99.0.3"})");
    EXPECT_EQ(requests[2].path, "/down");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_FALSE(requests[2].contentType.has_value());
    EXPECT_EQ(requests[2].token, "t");
    EXPECT_TRUE(logs.contains("[DEBUG] Agregando peer: pubkey=ABCDEFGH endpoint=198.51.100.7:51820 vip=10.99.0.3\n"))
        << logs.text();
    EXPECT_TRUE(logs.contains("[DEBUG] Agregando peer: pubkey=short endpoint=198.51.100.7:51820 vip=10.99.0.4\n"));
    EXPECT_FALSE(logs.contains("[ERROR]"));
}

TEST_F(DaemonClientTest, AddPeerWithoutAnswerOrRefusedIsNotAdded) {
    writeToken("t");
    quintarel::testing::LogCapture logs;
    const std::string base = unusedLoopbackBase();
    EXPECT_FALSE(client(base).agregarPeerDaemon("key", "e:51820", "10.99.0.3"));
    EXPECT_TRUE(logs.contains("[ERROR] Error agregando peer: Post \"" + base + "/add_peer\": ")) << logs.text();

    FakeDaemon daemon;
    daemon.postStatus = 400;
    EXPECT_FALSE(client(daemon.server.base()).agregarPeerDaemon("ABCDEFGHIJKL", "e:51820", "10.99.0.3"));
    EXPECT_TRUE(logs.contains("[ERROR] El daemon rechazó el peer ABCDEFGH (status 400)")) << logs.text();
}

// A daemon takes direct paths only when its "/routes" says so; an older one answers 404.
TEST_F(DaemonClientTest, DirectPathsOnlyWhenTheRoutesSaySo) {
    writeToken("t");
    struct Case {
        int status;
        std::string body;
        bool direct;
    };
    const Case cases[] = {
        {200, R"({"direct":true,"nat":"unknown","peers":[]})", true},
        {200, R"({"direct":false,"nat":"unknown","peers":[]})", false},
        {200, R"({"direct":"true"})", false},
        {200, "no es json", false},
        {404, "404 page not found\n", false},
    };
    for (const Case& c : cases) {
        LoopbackServer daemon([&c](const http::Request& request, http::Responder responder) {
            const bool routes = request.path == "/routes" && request.header("X-Quintarel-Token") == "t";
            responder.send(routes ? http::Response{c.status, "application/json", c.body, {}}
                                  : http::Response{404, "text/plain", "404 page not found\n", {}});
        });
        EXPECT_EQ(client(daemon.base()).takesDirectPaths(), c.direct) << c.body;
    }
    EXPECT_FALSE(client(unusedLoopbackBase()).takesDirectPaths());
}

TEST_F(DaemonClientTest, RemovePeer) {
    FakeDaemon daemon;
    writeToken("t");
    quintarel::testing::LogCapture logs;
    EXPECT_TRUE(client(daemon.server.base()).removePeer("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq="));
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/remove_peer");
    EXPECT_EQ(requests[0].token, "t");
    EXPECT_EQ(requests[0].body, R"({"public_key":"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq="})");
    EXPECT_TRUE(logs.contains("[DEBUG] Quitando peer: pubkey=ABCDEFGH\n")) << logs.text();
    EXPECT_FALSE(logs.contains("[ERROR]"));

    daemon.postStatus = 400;
    daemon.postBody = "interface not up\n";
    EXPECT_FALSE(client(daemon.server.base()).removePeer("ABCDEFGHIJKL"));
    EXPECT_TRUE(logs.contains("[ERROR] El daemon no quitó el peer ABCDEFGH (status 400); se reintentará\n"))
        << logs.text();

    const std::string base = unusedLoopbackBase();
    EXPECT_FALSE(client(base).removePeer("key"));
    EXPECT_TRUE(logs.contains("[ERROR] Error quitando peer: Post \"" + base + "/remove_peer\": ")) << logs.text();
}

TEST_F(DaemonClientTest, ConcurrentCommandsAllCarryTheToken) {
    FakeDaemon daemon;
    writeToken("tok");
    auto daemonClient = client(daemon.server.base());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&daemonClient, t] {
            for (int i = 0; i < 5; ++i) {
                daemonClient.agregarPeerDaemon("key" + std::to_string(t), "e:51820",
                                               "10.99.0." + std::to_string(i + 2));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 20u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.token, "tok");
    }
}

TEST(DaemonBodies, MembersInOrder) {
    EXPECT_EQ(upRequestBody("ab", "10.99.0.1"), R"({"private_key":"ab","virtual_ip":"10.99.0.1"})");
    EXPECT_EQ(
        upRequestBody("ab", "10.99.0.1", RelayHello{"192.0.2.10:51820", "Quintarel_HELLO:X"}),
        R"({"private_key":"ab","virtual_ip":"10.99.0.1","relay":"192.0.2.10:51820","hello":"Quintarel_HELLO:X"})");
    // A relay whose name could not be resolved is left out: the daemon takes numeric endpoints only.
    for (const char* endpoint : {"relay.example.com:51820", "1e100.net:51820", "192.0.2.10", "192.0.2.256:51820",
                                 "192.0.2.10:0", "[2001:db8::1]:51820", ""}) {
        EXPECT_EQ(upRequestBody("ab", "10.99.0.1", RelayHello{endpoint, "h"}),
                  R"({"private_key":"ab","virtual_ip":"10.99.0.1"})")
            << endpoint;
    }
    EXPECT_EQ(peerRequestBody("e", "p", "v"), R"({"endpoint":"e","public_key":"p","virtual_ip":"v"})");
    EXPECT_EQ(
        peerRequestBody("e", "p", "v", {"203.0.113.9:40000", "192.168.1.20:51820"}),
        R"({"endpoint":"e","public_key":"p","virtual_ip":"v","candidates":["203.0.113.9:40000","192.168.1.20:51820"]})");
    EXPECT_EQ(removePeerRequestBody("a+b/c="), R"({"public_key":"a+b/c="})");
}

TEST(DaemonClientDefaults, ControlApiAndTokenBesideTheExecutable) {
    LockedToken token;
    DaemonClient daemonClient(makeSharedHttpClient("k"), token);
    EXPECT_EQ(daemonClient.getTokenPath().filename(), "quintarel_daemon.token");
    EXPECT_EQ(DaemonClientOptions{}.apiBase, "http://127.0.0.1:51400");
}

}  // namespace
}  // namespace quintarel::gui
