// The daemon on its own engine against Debian's wireguard-go, each in a network namespace made by the
// test and joined by a veth pair: pings and TCP transfers both ways, IPv6 endpoints, the peer moving
// to a new address, the peer restarting with the same key.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/uapi_client.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;
using namespace std::chrono_literals;

// The 10.201.0.x addresses belong to the veth link and carry the encrypted UDP, while the
// 10.99.0.x ones exist only inside the tunnel. The new link address stays in the same /24, so our
// side reaches it without another route.
constexpr const char* kOurLink = "10.201.0.1";
constexpr const char* kTheirLink = "10.201.0.2";
constexpr const char* kTheirNewLink = "10.201.0.3";
constexpr const char* kOurTunnel = "10.99.0.1";
constexpr const char* kTheirTunnel = "10.99.0.2";

class EngineInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN adapters";
        }
        // GTEST_SKIP returns from SetUp, so a skipped test has created no namespace or daemon.
        // TearDown still runs then and must cope with null pointers.
        for (const char* program : {"wireguard-go", "iperf3"}) {
            if (!linux_backend::findProgram(program)) {
                GTEST_SKIP() << program << " is not installed";
            }
        }
        ours_ = std::make_unique<NetworkNamespace>("qei");
        theirs_ = std::make_unique<NetworkNamespace>("qei");
        // The namespace's name is unique on this machine, and so the interface's socket file.
        interface_ = theirs_->name().substr(0, 15);
        // Linux interface names hold at most 15 characters, so 13 are kept and two added. The ends
        // need different suffixes because both are created in the same namespace before each is
        // moved.
        std::string outside = interface_.substr(0, 13) + "va";
        std::string inside = interface_.substr(0, 13) + "vb";
        mustRun({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside});
        mustRun({"ip", "link", "set", outside, "netns", ours_->name()});
        mustRun({"ip", "link", "set", inside, "netns", theirs_->name()});
        // Addresses are set only after the move, since a device that changes namespace loses its
        // addresses and goes down.
        ASSERT_TRUE(ours_->run({"ip", "addr", "add", std::string(kOurLink) + "/24", "dev", outside}));
        ASSERT_TRUE(ours_->run({"ip", "link", "set", outside, "up"}));
        ASSERT_TRUE(theirs_->run({"ip", "addr", "add", std::string(kTheirLink) + "/24", "dev", inside}));
        ASSERT_TRUE(theirs_->run({"ip", "link", "set", inside, "up"}));
        theirLinkDevice_ = inside;
        // With "nodad" the address is usable at once. Duplicate address detection would leave it
        // tentative for a while, and early IPv6 packets could fail.
        ASSERT_TRUE(ours_->run({"ip", "-6", "addr", "add", "fd00:201::1/64", "dev", outside, "nodad"}));
        ASSERT_TRUE(theirs_->run({"ip", "-6", "addr", "add", "fd00:201::2/64", "dev", inside, "nodad"}));

        daemon_ = std::make_unique<DaemonProcess>(ours_->name(), "qei");
        daemon_->start();
        ASSERT_TRUE(daemon_->waitUntilServing()) << daemon_->output();
        // Doubled braces are fmt's escape for literal ones. The private key travels as hex here,
        // whereas /add_peer below takes the public key as base64.
        auto up = call("/up", fmt::format(R"({{"virtual_ip":"{}","private_key":"{}"}})", kOurTunnel,
                                          toHex(ourKeys_.privateKey)));
        ASSERT_EQ(up.status, 200) << up.body << daemon_->output();
        auto peer = call("/add_peer", fmt::format(R"({{"public_key":"{}","endpoint":"{}:51820","virtual_ip":"{}"}})",
                                                  toBase64(theirKeys_.publicKey), kTheirLink, kTheirTunnel));
        ASSERT_EQ(peer.status, 200) << peer.body;
        startTheirs();
    }

    // Deleting the interface makes wireguard-go exit, so this comes before its namespace is
    // released. The daemon likewise goes before the namespace it runs in.
    void TearDown() override {
        if (theirs_) {
            theirs_->run({"ip", "link", "delete", interface_});
        }
        daemon_.reset();
        ours_.reset();
        theirs_.reset();
    }

    // The request is made from inside our namespace, because the daemon's port is not reachable
    // from the test's own one. Without a body the POST is sent with none.
    HttpReply call(std::string_view path, const std::optional<std::string>& body = std::nullopt) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", daemon_->token()}}, body, ours_->name());
    }

    // Also used to restart the peer, so it relies only on names and keys that stay the same for
    // the whole test.
    void startTheirs() {
        ASSERT_TRUE(theirs_->run({"wireguard-go", interface_}));
        // Order matters in this text: private_key and listen_port apply to the device, and the
        // lines after public_key to that peer. Keys are hex. The endpoint lets their side start a
        // handshake itself, and the /32 limits the peer to our one tunnel address.
        auto set = linux_backend::uapiSet(
            "/var/run/wireguard/" + interface_ + ".sock",
            fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint={}:51820\nallowed_ip={}/32\n",
                        toHex(theirKeys_.privateKey), toHex(ourKeys_.publicKey), kOurLink, kOurTunnel),
            5s);
        ASSERT_TRUE(set) << set.error();
        ASSERT_TRUE(theirs_->run({"ip", "address", "add", std::string(kTheirTunnel) + "/24", "dev", interface_}));
        // An MTU of 1360 leaves room for the wrapping: over IPv6 it adds 40 + 8 + 32 = 80 bytes,
        // giving 1440, which fits the veth's default 1500 without fragments.
        ASSERT_TRUE(theirs_->run({"ip", "link", "set", interface_, "mtu", "1360", "up"}));
    }

    // Pings until one answer comes back; false when none did within many tries.
    static bool pings(const NetworkNamespace& from, const char* address) {
        // The first packets may be lost while the handshake runs, hence the repeats. Each ping
        // waits up to one second for its answer, so a dead tunnel costs about 20 seconds.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (from.run({"ping", "-c", "1", "-W", "1", address})) {
                return true;
            }
        }
        return false;
    }

    // 4 MiB over TCP from `client` to the iperf3 server on `address` in `server`, or back with
    // `reverse`; true when iperf3 reports the transfer complete.
    static bool transfers(const NetworkNamespace& client, const NetworkNamespace& server, const char* address,
                          bool reverse) {
        // With "-1" the server handles one client and then exits, so every call starts its own.
        auto pid = linux_backend::spawnProcess(
            {{"ip", "netns", "exec", server.name(), "iperf3", "-s", "-1", "-B", address}, {}, {}, -1});
        if (!pid) {
            return false;
        }
        // The server may not be listening yet, so a failed client run is repeated after another
        // 100 ms. `out` is filled only by a run that succeeded, which ends the loop.
        std::optional<std::string> out;
        for (int attempt = 0; attempt < 50 && !out; ++attempt) {
            std::this_thread::sleep_for(100ms);
            std::vector<std::string> argv{"iperf3", "-c", address, "-n", "4M"};
            // "-R" makes the server send, so the opposite direction is measured with the same
            // roles.
            if (reverse) {
                argv.push_back("-R");
            }
            out = client.run(argv);
        }
        ::kill(*pid, SIGTERM);
        // Reaps the server whether the signal ended it or it had already left. Until this wait its
        // pid cannot be given to another process, so the signal has to be sent first.
        linux_backend::waitForExit(*pid);
        return out && out->find("iperf Done.") != std::string::npos;
    }

    // Each test gets a new fixture and so new keys, which then stay fixed, even across a restart
    // of the peer.
    KeyPair ourKeys_ = generateKeyPair();
    KeyPair theirKeys_ = generateKeyPair();
    std::unique_ptr<NetworkNamespace> ours_;
    std::unique_ptr<NetworkNamespace> theirs_;
    std::unique_ptr<DaemonProcess> daemon_;
    // Names both wireguard-go's interface and its control socket.
    std::string interface_;
    std::string theirLinkDevice_;
};

TEST_F(EngineInterop, PingsAndTcpBothWays) {
    EXPECT_TRUE(pings(*ours_, kTheirTunnel)) << daemon_->output();
    EXPECT_TRUE(pings(*theirs_, kOurTunnel));
    EXPECT_TRUE(transfers(*ours_, *theirs_, kTheirTunnel, false)) << "engine to wireguard-go";
    EXPECT_TRUE(transfers(*ours_, *theirs_, kTheirTunnel, true)) << "wireguard-go to engine";
    auto debug = call("/debug");
    EXPECT_NE(debug.body.find("last_handshake_time_sec="), std::string::npos) << debug.body;
    // This is the daemon's only peer, so a zero counter anywhere in the text would mean that
    // nothing came in from it.
    EXPECT_EQ(debug.body.find("rx_bytes=0\n"), std::string::npos) << debug.body;
}

// Both ends are switched to IPv6 before any ping. If one kept its IPv4 endpoint, its packets would
// pull the other back to IPv4, as WireGuard answers to the address a peer was last heard from; the
// final check would then fail.
TEST_F(EngineInterop, IPv6EndpointsCarryTheTunnel) {
    auto peer = call("/add_peer", fmt::format(R"({{"public_key":"{}","endpoint":"[fd00:201::2]:51820","virtual_ip":"{}"}})",
                                              toBase64(theirKeys_.publicKey), kTheirTunnel));
    ASSERT_EQ(peer.status, 200) << peer.body;
    // Naming the peer by its key and giving only an endpoint leaves its other settings, such as
    // allowed_ip, as startTheirs() made them.
    auto set = linux_backend::uapiSet("/var/run/wireguard/" + interface_ + ".sock",
                                      fmt::format("public_key={}\nendpoint=[fd00:201::1]:51820\n", toHex(ourKeys_.publicKey)),
                                      5s);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(pings(*ours_, kTheirTunnel)) << daemon_->output();
    EXPECT_TRUE(pings(*theirs_, kOurTunnel));
    EXPECT_NE(call("/debug").body.find("endpoint=[fd00:201::2]:51820\n"), std::string::npos);
}

TEST_F(EngineInterop, PeerMovingToANewAddressIsFollowed) {
    ASSERT_TRUE(pings(*ours_, kTheirTunnel)) << daemon_->output();
    ASSERT_TRUE(theirs_->run({"ip", "addr", "flush", "dev", theirLinkDevice_}));
    ASSERT_TRUE(theirs_->run({"ip", "addr", "add", std::string(kTheirNewLink) + "/24", "dev", theirLinkDevice_}));
    EXPECT_TRUE(pings(*theirs_, kOurTunnel)) << "their packets from the new address are accepted";
    EXPECT_NE(call("/debug").body.find(fmt::format("endpoint={}:51820\n", kTheirNewLink)), std::string::npos);
    EXPECT_TRUE(pings(*ours_, kTheirTunnel)) << "our packets follow them";
}

TEST_F(EngineInterop, PeerRestartingWithTheSameKeyIsAcceptedAgain) {
    ASSERT_TRUE(pings(*ours_, kTheirTunnel)) << daemon_->output();
    // This ends wireguard-go and its session keys, while the daemon keeps its half of the old
    // session.
    ASSERT_TRUE(theirs_->run({"ip", "link", "delete", interface_}));
    startTheirs();
    // The restarted peer pings first because it has no session and so must begin a handshake. Its
    // key is unchanged, so the daemon needs no new /add_peer.
    EXPECT_TRUE(pings(*theirs_, kOurTunnel)) << "its new handshake is accepted";
    EXPECT_TRUE(pings(*ours_, kTheirTunnel));
}

}  // namespace
}  // namespace quintarel::daemon
