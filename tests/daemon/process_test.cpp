// The real executable: its command line, and its service run inside a network namespace.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/platform/linux/process.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;

// Only the verb reaches the message, once in the prefix and once as the unknown action; the extra
// argument "ignored" must not show up in it.
TEST(DaemonCommandLine, UnknownVerbFailsNamingIt) {
    auto result = linux_backend::systemCommandRunner().run({QUINTAREL_DAEMON_EXE, "frobnicate", "ignored"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitStatus, 1);
    // regex_match has to cover the whole output, so a usage text or a second line beside this one
    // fails the test. The timestamp varies and is checked by its shape alone.
    std::regex line(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error en comando frobnicate: Failed to frobnicate Quintarel Network Service: Unknown action frobnicate\n$)");
    EXPECT_TRUE(std::regex_match(result->output, line)) << result->output;
}

class DaemonServiceTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so no test sees netns_
    // while it is null.
    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        netns_ = std::make_unique<NetworkNamespace>("qd-svc");
    }

    // A namespace for each test keeps port 51400, the adapter name and the firewall rules apart
    // from the host and from the other tests. It is destroyed with the fixture, after the
    // DaemonProcess objects local to the body.
    std::unique_ptr<NetworkNamespace> netns_;
};

TEST_F(DaemonServiceTest, ServesUntilStopRequestThenRemovesItsTokenFile) {
    // Both rounds use the same namespace, so the second daemon can serve only if the first one
    // gave the port back.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        DaemonProcess daemon(netns_->name(), "qd-svc");
        daemon.start();
        ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();

        // Read now, while the daemon runs: the file is gone after the stop.
        std::string token = daemon.token();
        EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{64}$"))) << token;
        struct stat info {};
        ASSERT_EQ(::stat(daemon.tokenPath().c_str(), &info), 0);
        // The mask drops the file type bits from st_mode. 0640 lets the owner read and write and
        // the group read, and gives other users nothing.
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        // The two requests differ only in the token header, so the 401 comes from its absence and
        // not from the path or from there being no tunnel to take down.
        EXPECT_EQ(httpRequest(51400, "POST", "/down", {}, {}, netns_->name()).status, 401);
        EXPECT_EQ(httpRequest(51400, "POST", "/down", {{"X-Quintarel-Token", token}}, {}, netns_->name()).status, 200);

        // A daemon that died of the signal would give 128 plus its number, 143 for SIGTERM or 130
        // for SIGINT. Zero means that it caught the signal and ended in order.
        EXPECT_EQ(daemon.stop(signal), 0);
        EXPECT_FALSE(std::filesystem::exists(daemon.tokenPath()));
        // Taken after the exit, so that the line written while stopping is in it.
        std::string output = daemon.output();
        for (const char* line : {"[Quintarel-DAEMON] Iniciando...\n",
                                 "[Quintarel-DAEMON] Escuchando en 127.0.0.1:51400...\n",
                                 "[Quintarel-DAEMON] Deteniendo servicio...\n"}) {
            EXPECT_NE(output.find(line), std::string::npos) << line << output;
        }
        EXPECT_NE(output.find("[Quintarel-DAEMON] Token escrito en " + daemon.tokenPath().string() + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find(token), std::string::npos) << "the token is never logged";
    }
}

TEST_F(DaemonServiceTest, AnAdapterLeftByAnEarlierRunIsRemovedAtStart) {
    // What a killed daemon leaves: the adapter, whose device would still hold the tunnel's port.
    mustRun({"ip", "-n", netns_->name(), "tuntap", "add", "dev", "Quintarel-LAN", "mode", "tun"});
    DaemonProcess daemon(netns_->name(), "qd-svc");
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
    // run gives nothing when the command fails, and "ip link show" fails for an interface that
    // does not exist: nullopt here means the adapter is gone.
    EXPECT_EQ(netns_->run({"ip", "link", "show", "Quintarel-LAN"}), std::nullopt);
    EXPECT_NE(daemon.output().find(
                  "[Quintarel-DAEMON] Eliminado resto de una ejecución anterior: interfaz Quintarel-LAN\n"),
              std::string::npos)
        << daemon.output();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST_F(DaemonServiceTest, ASecondStartLeavesTheRunningDaemonsTunnelAndFirewallAlone) {
    DaemonProcess running(netns_->name(), "qd-svc");
    running.start();
    ASSERT_TRUE(running.waitUntilServing()) << running.output();
    const std::string token = running.token();
    const std::string up = R"({"virtual_ip":"10.99.0.2","private_key":")" + toHex(generateKeyPair().privateKey) + R"("})";
    ASSERT_EQ(httpRequest(51400, "POST", "/up", {{"X-Quintarel-Token", token}}, up, netns_->name()).status, 200)
        << running.output();

    // The second daemon has its own directory, and so its own token file and log. What it shares
    // with the first is the namespace: the port, the adapter and the firewall rules.
    DaemonProcess second(netns_->name(), "qd-svc");
    second.start();
    const auto status = second.waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    // The first daemon holds port 51400, so the second must give up by itself; no signal is sent
    // to it.
    EXPECT_EQ(*status, 1);
    EXPECT_NE(netns_->run({"ip", "link", "show", "Quintarel-LAN"}), std::nullopt) << second.output();
    const auto rules = netns_->run({"nft", "list", "ruleset"});
    ASSERT_TRUE(rules);
    EXPECT_NE(rules->find("Quintarel_WG_UDP"), std::string::npos);
    // The first token still being accepted shows that the first daemon is alive and kept its
    // state.
    EXPECT_EQ(httpRequest(51400, "POST", "/debug", {{"X-Quintarel-Token", token}}, {}, netns_->name()).status, 200);

    // A stop takes the rules away with the tunnel.
    EXPECT_EQ(running.stop(SIGTERM), 0);
    const auto after = netns_->run({"nft", "list", "ruleset"});
    ASSERT_TRUE(after);
    // The bare prefix covers each rule named that way, not just the one looked for above.
    EXPECT_EQ(after->find("Quintarel_"), std::string::npos) << *after;
}

TEST_F(DaemonServiceTest, EachStartMakesANewToken) {
    DaemonProcess daemon(netns_->name(), "qd-svc");
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
    std::string first = daemon.token();
    EXPECT_EQ(daemon.stop(SIGTERM), 0);

    // The same object and so the same token path. The stop removed the old file, so
    // waitUntilServing cannot mistake it for the new one.
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
    EXPECT_NE(daemon.token(), first);
    EXPECT_EQ(httpRequest(51400, "POST", "/down", {{"X-Quintarel-Token", first}}, {}, netns_->name()).status, 401);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST_F(DaemonServiceTest, PortTakenIsFatalAndLeavesTheRunningDaemonsTokenFile) {
    int holder = -1;
    inNetworkNamespace(netns_->name(), [&] {
        // A socket belongs to the namespace of the thread that made it and stays there after that
        // thread ends, so the port remains taken until holder is closed below.
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As a listener that shares its port would: the daemon must still not listen beside it.
        const int shared = 1;
        ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &shared, sizeof shared);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(51400);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(holder, 1), 0);
    });
    DaemonProcess daemon(netns_->name(), "qd-svc");
    // Has the shape of a real token, 64 hex digits, and lies where this daemon would write its
    // own.
    const std::string runningToken(64, 'c');
    // The temporary stream is flushed and closed at the end of this statement, before the daemon
    // starts.
    std::ofstream(daemon.tokenPath()) << runningToken;
    daemon.start();
    auto status = daemon.waitForExit(std::chrono::seconds(60));
    ::close(holder);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    std::ifstream file(daemon.tokenPath());
    // The daemon must take the port before it writes its token. In the other order a failed start
    // would replace the token that clients of the running daemon read.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), runningToken);
    EXPECT_NE(daemon.output().find(
                  "[Quintarel-DAEMON] Error HTTP: listen tcp 127.0.0.1:51400: bind: Address already in use\n"),
              std::string::npos)
        << daemon.output();
}

// Every local user reaches the daemon from 127.0.0.1. One that opens every connection it can, and
// sends nothing, must leave room for "/ping" and for the desktop program of another user.
TEST_F(DaemonServiceTest, AUserHoldingConnectionsLeavesRoomForTheOthers) {
    DaemonProcess daemon(netns_->name(), "qd-svc");
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();

    constexpr uid_t kNobody = 65534;
    std::vector<int> crowd;
    inNetworkNamespace(netns_->name(), [&] {
        // The file-system user id is this thread's alone, and it is what owns the sockets it opens.
        ::setfsuid(kNobody);
        for (int i = 0; i < 80; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(51400);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The kernel completes a connection from the listen queue before the daemon accepts
            // it, so connect succeeds even for those the daemon then closes.
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            crowd.push_back(fd);
        }
    });

    // httpRequest enters the namespace on a new thread started from this one, which still has
    // root's file-system id, so these requests count for another user than the crowd.
    EXPECT_EQ(httpRequest(51400, "GET", "/ping", {}, {}, netns_->name()).status, 200);
    EXPECT_EQ(httpRequest(51400, "POST", "/down", {{"X-Quintarel-Token", daemon.token()}}, {}, netns_->name()).status,
              200);
    // The crowd's user holds its share and no more: the rest of its connections were closed at once.
    std::size_t held = 0;
    for (int fd : crowd) {
        pollfd entry{fd, POLLRDHUP, 0};
        // With no waiting time, poll gives 0 when nothing has happened, which means the connection
        // is still open. One closed by the daemon reports POLLRDHUP and is not counted.
        held += ::poll(&entry, 1, 0) == 0 ? 1 : 0;
        ::close(fd);
    }
    // Of the 80 connections 16 stay open, and the other 64 were closed by the daemon.
    EXPECT_EQ(held, 16u);
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace quintarel::daemon
