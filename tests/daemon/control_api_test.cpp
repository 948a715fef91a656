// The control API over real loopback HTTP, with a fake device and fake network configuration.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/program.h"
#include "daemon/tunnel_control.h"
#include "tests/daemon/support/fakes.h"
#include "tests/daemon/support/http_probe.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;
using Lines = std::vector<std::string>;

const std::string kKeyHex(64, 'a');
const std::string kHelloToken = "5ec2e7700c0ffee0";

std::string upBody(const std::string& ip = "10.99.0.2", const std::string& key = kKeyHex) {
    return R"({"virtual_ip":")" + ip + R"(","private_key":")" + key + R"("})";
}

std::string peerKey() {
    return toBase64(Bytes(32, 0xfb));
}

std::string peerBody(const std::string& key = peerKey(), const std::string& endpoint = "203.0.113.7:51820",
                     const std::string& ip = "10.99.0.5") {
    return R"({"public_key":")" + key + R"(","endpoint":")" + endpoint + R"(","virtual_ip":")" + ip + R"("})";
}

// A connection to the API that sends `head` and then nothing more, as a slow or stalled client does.
class StalledClient {
public:
    StalledClient(int port, const std::string& head) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
        }
    }
    ~StalledClient() { ::close(fd_); }
    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

private:
    int fd_ = -1;
};

// The public key of kKeyHex, as the session client puts it in the hello.
std::string ownKey() {
    Key privateKey{};
    privateKey.fill(0xaa);
    return toBase64(publicKeyFor(privateKey));
}

const std::string kHello = "Quintarel_HELLO:ABCD:CLIENTE:" + ownKey() + ":" + kHelloToken;

std::string relayUpBody(const std::string& relay, const std::string& hello) {
    return R"({"virtual_ip":"10.99.0.2","private_key":")" + kKeyHex + R"(","relay":")" + relay + R"(","hello":")" +
           hello + R"("})";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class ControlApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        startProgram();
    }

    void TearDown() override {
        program_.reset();
        std::filesystem::current_path(previous_);
    }

    void startProgram() {
        ProgramSettings settings;
        settings.listenPort = 0;
        settings.tokenPath = tokenPath();
        settings.executable = directory_ / "quintarel-daemon";
        program_ = std::make_unique<Program>(settings, platform_, network_);
        ASSERT_TRUE(program_->Start().has_value());
        program_->waitUntilServing();
        token_ = readFile(tokenPath());
        // What a killed daemon left in the firewall goes before serving.
        EXPECT_EQ(network_.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies"}));
        network_.forget();
    }

    std::filesystem::path tokenPath() const { return directory_ / "quintarel_daemon.token"; }

    HttpReply call(std::string_view path, const std::optional<std::string>& body = std::nullopt,
                   std::string_view method = "POST") {
        return httpRequest(program_->port(), method, path, {{"X-Quintarel-Token", token_}}, body);
    }

    void expectError(const HttpReply& reply, int status, const std::string& message) {
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.body, message + "\n");
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }

    void expectEmptySuccess(const HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("Content-Type"), std::nullopt);
    }

    quintarel::testing::TempDir temp_{"quintarel-api"};
    std::filesystem::path directory_ = temp_.path();
    std::filesystem::path previous_;
    FakePlatform platform_;
    FakeNetwork network_;
    std::unique_ptr<Program> program_;
    std::string token_;
};

TEST_F(ControlApiTest, PingNeedsNoToken) {
    for (const HeaderList& headers : {HeaderList{}, HeaderList{{"X-Quintarel-Token", "wrong"}}}) {
        auto reply = httpRequest(program_->port(), "GET", "/ping", headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"status":"ok"})");
        EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("X-Content-Type-Options"), std::nullopt);
    }
    EXPECT_EQ(httpRequest(program_->port(), "GET", "/ping?probe=1").status, 200) << "the query plays no part";
}

TEST_F(ControlApiTest, TokenCheckComesBeforeRouting) {
    const std::string paths[] = {"/ping/",  "/up",      "/add_peer", "/remove_peer", "/down", "/debug",
                                 "/routes", "/nowhere", "/",         "/PING"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        expectError(httpRequest(program_->port(), "POST", path), 401, "unauthorized");
        expectError(httpRequest(program_->port(), "POST", path, {{"X-Quintarel-Token", ""}}), 401, "unauthorized");
        expectError(httpRequest(program_->port(), "POST", path, {{"X-Quintarel-Token", token_ + "0"}}), 401,
                    "unauthorized");
    }
    expectError(call("/nowhere"), 404, "404 page not found");
    expectError(call("/ping/"), 404, "404 page not found");
    expectError(call("/down/"), 404, "404 page not found");
}

TEST_F(ControlApiTest, HeaderNameInAnyCaseFirstValueCompared) {
    auto port = program_->port();
    expectEmptySuccess(httpRequest(port, "POST", "/down", {{"x-quintarel-token", token_}}));
    expectEmptySuccess(httpRequest(port, "POST", "/down", {{"X-QUINTAREL-TOKEN", token_}}));

    std::string upper = token_;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    expectError(httpRequest(port, "POST", "/down", {{"X-Quintarel-Token", upper}}), 401, "unauthorized");
    expectEmptySuccess(
        httpRequest(port, "POST", "/down", {{"X-Quintarel-Token", token_}, {"x-quintarel-token", "wrong"}}));
    expectError(httpRequest(port, "POST", "/down", {{"X-Quintarel-Token", "wrong"}, {"X-Quintarel-Token", token_}}),
                401, "unauthorized");
}

TEST_F(ControlApiTest, EveryMethodReachesTheRouter) {
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
        SCOPED_TRACE(method);
        expectEmptySuccess(call("/down?x=1", std::nullopt, method));
        expectError(call("/debug", std::nullopt, method), 400, "WireGuard device not initialized");
        EXPECT_EQ(httpRequest(program_->port(), method, "/ping").status, 200);
    }
    auto head = call("/ping", std::nullopt, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

TEST_F(ControlApiTest, MethodsTheServerCannotParseGetPingOrRefusal) {
    auto ping = httpRequest(program_->port(), "BREW", "/ping?x");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"status":"ok"})");
    expectError(call("/down", std::nullopt, "BREW"), 401, "unauthorized");
}

TEST_F(ControlApiTest, RequestsWithoutContentLengthHaveAnEmptyBody) {
    std::string raw = "POST /down HTTP/1.1\r\nHost: x\r\nX-Quintarel-Token: " + token_ + "\r\nConnection: close\r\n\r\n";
    expectEmptySuccess(rawExchange(program_->port(), raw));
    std::string up = "POST /up HTTP/1.1\r\nHost: x\r\nX-Quintarel-Token: " + token_ + "\r\nConnection: close\r\n\r\n";
    expectError(rawExchange(program_->port(), up), 400, "invalid json");
}

TEST_F(ControlApiTest, ChunkedBodiesAreRead) {
    std::string body = upBody();
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    std::string raw = "POST /up HTTP/1.1\r\nHost: x\r\nX-Quintarel-Token: " + token_ +
                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + "\r\n" + body +
                      "\r\n0\r\n\r\n";
    expectEmptySuccess(rawExchange(program_->port(), raw));
}

TEST_F(ControlApiTest, RepliesAreNeverCompressed) {
    auto reply = httpRequest(program_->port(), "GET", "/ping", {{"Accept-Encoding", "gzip, br, deflate"}});
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_EQ(reply.header("Content-Encoding"), std::nullopt);
    auto refused = httpRequest(program_->port(), "GET", "/up", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(refused.body, "unauthorized\n");
}

TEST_F(ControlApiTest, UpRefusesBadBodiesAndChangesNothing) {
    expectError(call("/up", std::nullopt, "GET"), 400, "invalid json");
    expectError(call("/up", R"({"virtual_ip":5,"private_key":")" + kKeyHex + R"("})"), 400, "invalid json");
    expectError(call("/up", "[]"), 400, "invalid json");

    const std::pair<std::string, std::string> badFields[] = {
        {upBody("10.99.0.256"), "virtual_ip"},
        {upBody("host.example"), "virtual_ip"},
        {upBody("192.168.1.0"), "virtual_ip"},
        {upBody("10.99.0.255"), "virtual_ip"},
        {R"({"private_key":")" + kKeyHex + R"("})", "virtual_ip"},
        {upBody("10.99.0.2", kKeyHex.substr(1)), "private_key"},
        {upBody("10.99.0.2", kKeyHex.substr(0, 30) + "\\n" + kKeyHex.substr(31)), "private_key"},
        {upBody("10.99.0.2", std::string(64, 'g')), "private_key"},
        {relayUpBody("198.51.100.7", kHello), "relay"},
        {relayUpBody("relay.example:3478", kHello), "relay"},
        {relayUpBody("", kHello), "relay"},
        {relayUpBody("198.51.100.7:3478", ""), "hello"},
        {relayUpBody("198.51.100.7:3478", "Quintarel_HELLO:ABCD:HOST:" + peerKey()), "hello"},
        {relayUpBody("198.51.100.7:3478", "Quintarel_HELLO:ABCD:HOST:" + peerKey() + ":" + kHelloToken), "hello"},
        {relayUpBody("198.51.100.7:3478", "Quintarel_HELLO:ABCD:HOST:" + peerKey() + ":tok\\nen"), "hello"},
    };
    for (const auto& [body, key] : badFields) {
        auto reply = call("/up", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_NE(reply.body.find(key), std::string::npos) << reply.body;
        EXPECT_TRUE(reply.body.ends_with("\n"));
        EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 1) << "one line";
    }
    EXPECT_TRUE(platform_.journal.entries().empty());
    EXPECT_TRUE(network_.calls().empty());
}

TEST_F(ControlApiTest, UpBuildsTheTunnelInOrder) {
    quintarel::testing::LogCapture log;
    std::string upperKey(64, 'F');
    expectEmptySuccess(call("/up", R"({"virtual_ip":"10.99.0.9","private_key":")" + upperKey +
                                       R"(","extra":{"ignored":[1,2,3]}})"));
    EXPECT_EQ(platform_.journal.entries(),
              (Lines{"create Quintarel-LAN 1360", "set private_key=" + upperKey + "\nlisten_port=51820\n", "up"}));
    EXPECT_EQ(network_.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies",
                                       "add Quintarel_VPN", "add Quintarel_WG_UDP", "address Quintarel-LAN 10.99.0.9",
                                       "mtu Quintarel-LAN 1360", "copy Quintarel-LAN 10.99.0.9"}));
    std::string text = log.text();
    for (const char* line : {"[UP] VirtualIP=10.99.0.9\n", "[UP] Creando interfaz TUN Quintarel-LAN\n",
                             "[UP] Configurando WireGuard con listen_port=51820\n",
                             "[UP] WireGuard configurado correctamente\n", "[UP] WireGuard levantado\n",
                             "[UP] Configurando firewall y dirección IP\n", "[UP] IP configurada correctamente\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(text.find(upperKey), std::string::npos) << "the private key is never logged";
}

TEST_F(ControlApiTest, UpWithARelayKeepsTheBindingAndNeverLogsTheToken) {
    quintarel::testing::LogCapture log;
    expectEmptySuccess(call("/up", relayUpBody("198.51.100.7:3478", kHello)));
    Lines entries = platform_.journal.entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "up");
    EXPECT_EQ(entries.back(), "relay 198.51.100.7:3478 " + kHello) << "after the device is up";
    EXPECT_EQ(log.text().find(kHelloToken), std::string::npos) << log.text();
}

TEST_F(ControlApiTest, ADeviceThatStoppedAnswersAsNoTunnel) {
    quintarel::testing::LogCapture log;
    expectEmptySuccess(call("/up", upBody()));
    network_.forget();
    platform_.behaviour.change([](FakeBehaviour& b) { b.failure = "read TUN: File descriptor in bad state"; });
    expectError(call("/add_peer", peerBody()), 400, "interface not up");
    EXPECT_EQ(network_.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies"}))
        << "no opening in the firewall outlives the tunnel";
    expectError(call("/debug"), 400, "WireGuard device not initialized");
    EXPECT_EQ(platform_.journal.entries().back(), "close");
    EXPECT_NE(log.text().find("read TUN: File descriptor in bad state"), std::string::npos) << log.text();
    platform_.behaviour.change([](FakeBehaviour& b) { b.failure.reset(); });
    expectEmptySuccess(call("/up", upBody()));
    expectEmptySuccess(call("/add_peer", peerBody()));
}

TEST_F(ControlApiTest, SecondUpClosesTheFirstDevice) {
    expectEmptySuccess(call("/up", upBody()));
    expectEmptySuccess(call("/add_peer", peerBody()));
    expectEmptySuccess(call("/up", upBody()));
    Lines entries = platform_.journal.entries();
    auto firstClose = std::find(entries.begin(), entries.end(), "close");
    auto secondCreate = std::find(std::next(std::find(entries.begin(), entries.end(), "create Quintarel-LAN 1360")),
                                  entries.end(), "create Quintarel-LAN 1360");
    ASSERT_NE(firstClose, entries.end());
    EXPECT_LT(firstClose, secondCreate) << "the old device goes before the new adapter is made";
}

TEST_F(ControlApiTest, RefusedUpLeavesTheRunningTunnel) {
    expectEmptySuccess(call("/up", upBody()));
    Lines before = platform_.journal.entries();
    EXPECT_EQ(call("/up", upBody("10.99.0.3", kKeyHex.substr(1))).status, 400);
    EXPECT_EQ(call("/up", upBody("10.99.0.3", kKeyHex.substr(1) + "\\n")).status, 400);
    EXPECT_EQ(platform_.journal.entries(), before);
    expectEmptySuccess(call("/add_peer", peerBody()));
}

TEST_F(ControlApiTest, UpFailures) {
    platform_.behaviour.change([](auto& b) { b.createError = "Error creating interface: Access is denied."; });
    expectError(call("/up", upBody()), 500, "Error creating interface: Access is denied.");
    expectError(call("/add_peer", peerBody()), 400, "interface not up");

    platform_.behaviour.change([](auto& b) {
        b.createError.reset();
        b.setError = "IPC error -22: Invalid argument";
    });
    auto refused = call("/up", upBody());
    expectError(refused, 500, "error configurando WireGuard: IPC error -22: Invalid argument");
    EXPECT_EQ(refused.header("X-Quintarel-Cause"), std::nullopt) << "a failure of no kind names none";
    EXPECT_EQ(platform_.journal.entries().back(), "close") << "the new adapter is removed";
    expectError(call("/debug"), 400, "WireGuard device not initialized");
    EXPECT_TRUE(network_.calls().empty()) << "no firewall change after a failed /up";
}

// Each kind of device failure keeps its text and names its cause in a header of its own.
TEST_F(ControlApiTest, DeviceFailuresNameTheirCause) {
    struct Case {
        DeviceFailure failure;
        std::string text;
        std::optional<std::string> cause;
    };
    const std::vector<Case> cases = {
        {DeviceFailure::driverMissing, "Error creating interface: cannot load C:\\q\\wintun.dll: not found",
         "driver-missing"},
        {DeviceFailure::driverUnusable, "Error creating interface: wintun.dll has no WintunCreateAdapter: x",
         "driver-unusable"},
        {DeviceFailure::adapterRefused, "Error starting session: Access is denied.", "adapter-refused"},
        {DeviceFailure::other, "Error creating interface: open /dev/net/tun: no such device", std::nullopt},
    };
    for (const Case& c : cases) {
        platform_.behaviour.change([&](auto& b) {
            b.createError = c.text;
            b.createFailure = c.failure;
        });
        auto reply = call("/up", upBody());
        expectError(reply, 500, c.text);
        EXPECT_EQ(reply.header("X-Quintarel-Cause"), c.cause) << c.text;
    }
    EXPECT_TRUE(network_.calls().empty());
}

TEST_F(ControlApiTest, AddressFailureIsLoggedAndUpStillSucceedsNamingIt) {
    quintarel::testing::LogCapture log;
    network_.failAddress(CommandFailure{"exit status 1", "Element not found."});
    auto reply = call("/up", upBody());
    expectEmptySuccess(reply);
    EXPECT_EQ(reply.header("X-Quintarel-Cause"), "address-not-applied");
    EXPECT_TRUE(log.contains("[UP] Error configurando IP: exit status 1, output: Element not found.\n"));
    EXPECT_EQ(network_.calls().back(), "address Quintarel-LAN 10.99.0.2")
        << "no MTU and no broadcast copies without the address they take as their source";
    expectEmptySuccess(call("/add_peer", peerBody()));
}

TEST_F(ControlApiTest, MtuFailureIsLoggedAndTheCopiesStillCome) {
    quintarel::testing::LogCapture log;
    network_.failMtu(CommandFailure{"exit status 1", "The parameter is incorrect."});
    auto reply = call("/up", upBody());
    expectEmptySuccess(reply);
    EXPECT_EQ(reply.header("X-Quintarel-Cause"), "mtu-not-applied");
    EXPECT_TRUE(log.contains("[UP] Error configurando MTU 1360: exit status 1, output: The parameter is incorrect.\n"));
    EXPECT_EQ(network_.calls().back(), "copy Quintarel-LAN 10.99.0.2") << "the address is there: copies come";
}

TEST_F(ControlApiTest, AddPeerRules) {
    expectError(call("/add_peer", "{"), 400, "invalid json");
    expectError(call("/add_peer", peerBody("not-a-key", "bad", "bad")), 400, "interface not up");
    expectEmptySuccess(call("/up", upBody()));

    std::string urlSafe = peerKey();
    for (char& c : urlSafe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    expectError(call("/add_peer", peerBody(urlSafe)), 400, "invalid public_key");
    expectError(call("/add_peer", peerBody(peerKey().substr(0, 43))), 400, "invalid public_key");
    expectError(call("/add_peer", R"({"endpoint":"1.2.3.4:5"})"), 400, "invalid public_key");
    quintarel::testing::LogCapture refusals;
    for (const auto& [body, key] : {std::pair{peerBody(peerKey(), "relay.example.com:51820"), "endpoint"},
                                    std::pair{peerBody(peerKey(), "1.2.3.4:51820\\nlisten_port=1"), "endpoint"},
                                    std::pair{peerBody(peerKey(), "1.2.3.4:51820", "10.99.0"), "virtual_ip"},
                                    std::pair{peerBody(peerKey(), "1.2.3.4:51820", "192.168.1.0"), "virtual_ip"}}) {
        auto reply = call("/add_peer", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find(key), std::string::npos) << reply.body;
    }
    EXPECT_EQ(platform_.journal.sets().size(), 1u) << "only the device text was sent";
    EXPECT_TRUE(refusals.contains("Endpoint=1.2.3.4:51820\\x0alisten_port=1, ")) << "a line feed cannot start a log line";

    quintarel::testing::LogCapture log;
    expectEmptySuccess(call("/add_peer", peerBody(peerKey(), "[2001:db8::1]:51820", "10.99.0.5")));
    EXPECT_EQ(platform_.journal.sets().back(),
              "public_key=" + toHex(Bytes(32, 0xfb)) +
                  "\nendpoint=[2001:db8::1]:51820\nallowed_ip=10.99.0.5/32\npersistent_keepalive_interval=12\n");
    EXPECT_TRUE(log.contains("[ADD_PEER] PubKey=" + peerKey() + ", Endpoint=[2001:db8::1]:51820, VirtualIP=10.99.0.5\n"));
    EXPECT_TRUE(log.contains("[ADD_PEER] Aplicando configuración de peer (pubkey=" + peerKey().substr(0, 8) + "...)\n"));
    EXPECT_TRUE(log.contains("[ADD_PEER] Peer agregado correctamente\n"));
}

// Candidates are checked like the endpoint, all before anything changes, and each call replaces them.
TEST_F(ControlApiTest, AddPeerHandsTheCandidatesToTheDevice) {
    expectEmptySuccess(call("/up", upBody()));
    auto withCandidates = [](const std::string& list) {
        std::string body = peerBody();
        return body.substr(0, body.size() - 1) + R"(,"candidates":)" + list + "}";
    };
    const char* refused[] = {
        R"(["127.0.0.1:51820"])",
        R"(["10.99.0.7:51820"])",
        R"(["255.255.255.255:51820"])",
        R"(["224.0.0.251:5353"])",
        R"(["[ff02::1]:51820"])",
        R"(["[::1]:51820"])",
        R"(["[fe80::1]:51820"])",
        R"(["0.0.0.0:51820"])",
        R"(["host.example:51820"])",
        R"(["203.0.113.2:51820","192.0.2.1:0"])",
        R"(["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4","1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8",)"
        R"("1.1.1.1:9"])",
    };
    for (const char* list : refused) {
        auto reply = call("/add_peer", withCandidates(list));
        EXPECT_EQ(reply.status, 400) << list;
        EXPECT_NE(reply.body.find("candidates"), std::string::npos) << reply.body;
    }
    expectError(call("/add_peer", withCandidates(R"("203.0.113.2:51820")")), 400, "invalid json");
    expectError(call("/add_peer", withCandidates(R"([7])")), 400, "invalid json");
    EXPECT_EQ(platform_.journal.sets().size(), 1u) << "only the device text was sent";

    expectEmptySuccess(call("/add_peer", withCandidates(R"(["203.0.113.2:51820","[2001:db8::2]:51820"])")));
    expectEmptySuccess(call("/add_peer", peerBody()));
    const std::string who = "candidates " + peerKey().substr(0, 8);
    Lines given;
    for (const auto& entry : platform_.journal.entries()) {
        if (entry.starts_with("candidates")) {
            given.push_back(entry);
        }
    }
    EXPECT_EQ(given, (Lines{who + " 203.0.113.2:51820 [2001:db8::2]:51820", who}));
}

// A device without direct paths, before and after "/up": the client learns not to offer them.
TEST_F(ControlApiTest, RoutesOfADeviceWithoutDirectPaths) {
    const std::string none = R"({"direct":false,"nat":"unknown","peers":[]})";
    auto before = call("/routes", std::nullopt, "GET");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, none);
    EXPECT_EQ(before.header("Content-Type"), "application/json");
    expectEmptySuccess(call("/up", upBody()));
    expectEmptySuccess(call("/add_peer", peerBody()));
    EXPECT_EQ(call("/routes", std::nullopt, "GET").body, none);
    EXPECT_EQ(httpRequest(program_->port(), "GET", "/routes", {}, std::nullopt).status, 401);
}

TEST_F(ControlApiTest, AddPeerDeviceRefusal) {
    expectEmptySuccess(call("/up", upBody()));
    platform_.behaviour.change([](auto& b) { b.setError = "IPC error -71: Protocol error"; });
    quintarel::testing::LogCapture log;
    expectError(call("/add_peer", peerBody()), 500, "wg error: IPC error -71: Protocol error");
    EXPECT_TRUE(log.contains("[ADD_PEER] Error IpcSet: IPC error -71: Protocol error\n"));
}

TEST_F(ControlApiTest, RemovePeerTakesTheKeyOutAndAKeyThatIsNoPeerIsNoError) {
    const std::string body = R"({"public_key":")" + peerKey() + R"("})";
    expectError(call("/remove_peer", body), 400, "interface not up");
    expectEmptySuccess(call("/up", upBody()));
    expectError(call("/remove_peer", "{"), 400, "invalid json");
    expectError(call("/remove_peer", R"({"public_key":7})"), 400, "invalid json");
    expectError(call("/remove_peer", "{}"), 400, "invalid public_key");
    expectError(call("/remove_peer", R"({"public_key":"not-a-key"})"), 400, "invalid public_key");
    EXPECT_EQ(platform_.journal.sets().size(), 1u) << "only the device text was sent";

    quintarel::testing::LogCapture log;
    // The device answers alike whether the key was a peer or not: both are a success.
    for (int time = 0; time < 2; ++time) {
        expectEmptySuccess(call("/remove_peer", body));
        EXPECT_EQ(platform_.journal.sets().back(), "public_key=" + toHex(Bytes(32, 0xfb)) + "\nremove=true\n");
    }
    EXPECT_TRUE(log.contains("[REMOVE_PEER] PubKey=" + peerKey() + "\n"));
    EXPECT_TRUE(log.contains("[REMOVE_PEER] Quitando peer (pubkey=" + peerKey().substr(0, 8) + "...)\n"));
    EXPECT_TRUE(log.contains("[REMOVE_PEER] Peer quitado correctamente\n"));

    platform_.behaviour.change([](auto& b) { b.setError = "IPC error -71: Protocol error"; });
    expectError(call("/remove_peer", body), 500, "wg error: IPC error -71: Protocol error");
    EXPECT_TRUE(log.contains("[REMOVE_PEER] Error IpcSet: IPC error -71: Protocol error\n"));
}

TEST_F(ControlApiTest, DownAlwaysSucceeds) {
    expectEmptySuccess(call("/down"));
    EXPECT_EQ(network_.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies"}));
    expectEmptySuccess(call("/up", upBody()));
    quintarel::testing::LogCapture log;
    expectEmptySuccess(call("/down"));
    EXPECT_TRUE(log.contains("[DOWN] WireGuard detenido\n"));
    EXPECT_EQ(platform_.journal.entries().back(), "close");
    expectEmptySuccess(call("/down"));
    expectError(call("/debug"), 400, "WireGuard device not initialized");
}

// A host firewall reload that rebuilt the ruleset took the broadcast copies too: they come back with
// the rules, and nothing comes back once the tunnel is down.
TEST(TunnelControlFirewallWatch, RulesPutBackBringTheBroadcastCopiesBackAndFollowTheDevice) {
    FakePlatform platform;
    FakeNetwork network;
    TunnelControl tunnel(platform, network, std::chrono::hours(1));
    const std::string up = R"({"virtual_ip":"10.99.0.4","private_key":")" + std::string(64, 'a') + R"("})";
    ASSERT_EQ(tunnel.handleUp(up).status, 200);
    network.forget();
    tunnel.restoreFirewallRules();
    EXPECT_TRUE(network.calls().empty()) << "nothing to do while the rules are in place";
    EXPECT_EQ(network.networkChecks(), 1) << "the copies follow the other networks at each check";

    network.setRulesMissing(true);
    tunnel.restoreFirewallRules();
    EXPECT_EQ(network.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "add Quintarel_VPN",
                                      "add Quintarel_WG_UDP", "copy Quintarel-LAN 10.99.0.4"}));

    // The copies' table deleted alone comes back alone, the rules left as they are.
    network.setRulesMissing(false);
    network.setCopiesMissing(true);
    network.forget();
    tunnel.restoreFirewallRules();
    EXPECT_EQ(network.calls(), (Lines{"copy Quintarel-LAN 10.99.0.4"}));

    // A device that stopped on its own is noticed by the same check, which then closes everything.
    network.forget();
    platform.behaviour.change([](FakeBehaviour& b) { b.failure = "read TUN: File descriptor in bad state"; });
    tunnel.restoreFirewallRules();
    EXPECT_EQ(network.calls(), (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies"}));
    EXPECT_EQ(platform.journal.entries().back(), "close");

    ASSERT_EQ(tunnel.handleDown().status, 200);
    network.forget();
    tunnel.restoreFirewallRules();
    EXPECT_TRUE(network.calls().empty()) << "no copies without a tunnel, missing or not";
    EXPECT_EQ(network.networkChecks(), 2) << "followed after the copies came back alone, not without a tunnel";
}

// A game's client joins its group and asks at once: groups are followed far more often than the
// firewall is checked, and only while a tunnel copies.
TEST(TunnelControlFirewallWatch, GroupsAreFollowedBetweenFirewallChecks) {
    FakePlatform platform;
    FakeNetwork network;
    TunnelControl tunnel(platform, network, std::chrono::hours(1), std::chrono::milliseconds(1));
    const std::string up = R"({"virtual_ip":"10.99.0.4","private_key":")" + std::string(64, 'a') + R"("})";
    ASSERT_EQ(tunnel.handleUp(up).status, 200);
    for (int waited = 0; network.groupChecks() < 3 && waited < 10000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(network.groupChecks(), 3);
    EXPECT_EQ(network.networkChecks(), 0) << "the firewall check keeps its own period";

    ASSERT_EQ(tunnel.handleDown().status, 200);
    const int afterDown = network.groupChecks();
    tunnel.followGroups();
    EXPECT_EQ(network.groupChecks(), afterDown) << "no groups held without a tunnel";
}

// The device's public key stands for its private key, so that a client can tell whose tunnel it is.
TEST_F(ControlApiTest, DebugListsTheDeviceWithoutKeys) {
    platform_.behaviour.change([](auto& b) {
        b.getText = "private_key=" + kKeyHex + "\nlisten_port=51820\npublic_key=" + std::string(64, 'b') +
                    "\npreshared_key=" + std::string(64, '0') + "\nprotocol_version=1\nallowed_ip=10.99.0.5/32\n";
    });
    expectEmptySuccess(call("/up", upBody()));
    auto reply = call("/debug", std::nullopt, "GET");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    EXPECT_EQ(reply.body, "listen_port=51820\ndevice_pubkey=" + toHex(*fromBase64(ownKey())) + "\npublic_key=" +
                              std::string(64, 'b') + "\nprotocol_version=1\nallowed_ip=10.99.0.5/32\n\n");
    EXPECT_EQ(reply.body.find(kKeyHex), std::string::npos);

    platform_.behaviour.change([](auto& b) { b.getError = "connect: Connection refused"; });
    expectError(call("/debug"), 500, "IpcGet error: connect: Connection refused");
}

// Local clients that stall mid-request or flood headers hold neither the server nor its memory:
// "/ping" and tunnel requests are still answered. (They are all of this test's user, whose share of
// the connections is 16; another user holding all of its share is tried against the real daemon.)
TEST_F(ControlApiTest, StalledAndFloodingClientsLeaveTheApiAnswering) {
    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < 13; ++i) {
        stalled.push_back(std::make_unique<StalledClient>(
            program_->port(), i % 2 == 0 ? "POST /up HTTP/1.1\r\nHost: x\r\nX-Quintarel-Tok"
                                         : "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 90\r\n\r\n{"));
    }
    std::string flood = "POST /down HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 5000; ++i) {
        flood += "X-Flood-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    }
    const HttpReply flooded = rawExchange(program_->port(), flood + "X-Quintarel-Token: " + token_ + "\r\n\r\n");
    EXPECT_EQ(flooded.status, 431);
    EXPECT_TRUE(network_.calls().empty()) << "the flooding request did nothing";
    // Refused on its declared length, before any of it is read.
    expectError(rawExchange(program_->port(), "POST /up HTTP/1.1\r\nHost: x\r\nX-Quintarel-Token: " + token_ +
                                                  "\r\nContent-Length: 70000\r\n\r\n"),
                413, "request body too large");

    EXPECT_EQ(httpRequest(program_->port(), "GET", "/ping").status, 200);
    expectEmptySuccess(call("/down"));
}

TEST_F(ControlApiTest, ASecondListenerOnTheSamePortIsRefused) {
    TunnelControl tunnel(platform_, network_);
    const std::string token = "other";
    ControlApi second(token, tunnel);
    const Status bound = second.bind("127.0.0.1", program_->port());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "listen tcp 127.0.0.1:" + std::to_string(program_->port()) +
                                 ": bind: Address already in use");
    expectEmptySuccess(call("/down"));
}

TEST_F(ControlApiTest, TokenFileHoldsThisStartsToken) {
    EXPECT_EQ(token_.size(), 64u);
    EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string first = token_;
    program_.reset();
    startProgram();
    EXPECT_NE(token_, first);
    expectError(httpRequest(program_->port(), "POST", "/down", {{"X-Quintarel-Token", first}}), 401, "unauthorized");
}

TEST_F(ControlApiTest, StopClosesTheTunnelAndRemovesTheTokenFile) {
    expectEmptySuccess(call("/up", upBody()));
    quintarel::testing::LogCapture log;
    ASSERT_TRUE(program_->Stop().has_value());
    EXPECT_TRUE(log.contains("[Quintarel-DAEMON] Deteniendo servicio...\n"));
    EXPECT_EQ(platform_.journal.entries().back(), "close");
    EXPECT_FALSE(std::filesystem::exists(tokenPath()));
    EXPECT_EQ(network_.calls(),
              (Lines{"delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies", "add Quintarel_VPN",
                     "add Quintarel_WG_UDP", "address Quintarel-LAN 10.99.0.2", "mtu Quintarel-LAN 1360",
                     "copy Quintarel-LAN 10.99.0.2", "delete Quintarel_VPN", "delete Quintarel_WG_UDP", "stop copies"}))
        << "no tunnel, no opening in the host's firewall";
}

// A slow "/up" holds back the tunnel requests behind it, but neither "/ping" nor refused requests.
TEST_F(ControlApiTest, SlowUpHoldsBackTunnelRequestsOnly) {
    Gate gate;
    platform_.behaviour.change([&](auto& b) { b.createGate = &gate; });
    std::thread up([&] { expectEmptySuccess(call("/up", upBody())); });
    gate.waitForArrival();

    std::atomic<bool> debugAnswered = false;
    std::thread debug([&] {
        auto reply = call("/debug");
        debugAnswered = true;
        EXPECT_EQ(reply.status, 200) << "runs after /up, and sees its tunnel";
    });
    EXPECT_EQ(httpRequest(program_->port(), "GET", "/ping").status, 200);
    expectError(httpRequest(program_->port(), "POST", "/down"), 401, "unauthorized");
    EXPECT_FALSE(debugAnswered) << "/debug waits for the /up in progress";

    gate.open();
    up.join();
    debug.join();
    EXPECT_TRUE(debugAnswered);
}

TEST_F(ControlApiTest, StopWaitsForTheUpInProgressThenClosesItsDevice) {
    Gate gate;
    platform_.behaviour.change([&](auto& b) { b.createGate = &gate; });
    std::thread up([&] { expectEmptySuccess(call("/up", upBody())); });
    gate.waitForArrival();
    std::thread stop([&] { ASSERT_TRUE(program_->Stop().has_value()); });
    gate.open();
    up.join();
    stop.join();
    EXPECT_EQ(platform_.journal.entries().back(), "close");
    auto late = call("/up", upBody());
    EXPECT_EQ(late.status, 503) << "no tunnel is made once the daemon is stopping";
    EXPECT_EQ(platform_.journal.entries().back(), "close");
}

}  // namespace
}  // namespace quintarel::daemon
