// The daemon with a real TUN adapter, on its own engine and on wireguard-go, inside network namespaces
// made by the test.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/platform/linux/process.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;

// Restarts one character past each hit, so overlapping matches count too: "aa" in "aaa" gives 2.
// The tests use it to tell one rule, peer or adapter from duplicates, which a plain find cannot
// do.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The parameter is the backend, as QUINTAREL_WIREGUARD names it.
class DeviceTest : public ::testing::TestWithParam<std::string> {
protected:
    // The order matters: the namespace must exist before the daemon starts in it, and the token is
    // read once the daemon serves. A skip or a failed assertion here keeps the test body from
    // running, but TearDown still runs, then possibly with null pointers.
    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN adapters";
        }
        if (GetParam() == "wireguard-go" && !linux_backend::findProgram("wireguard-go")) {
            GTEST_SKIP() << "wireguard-go is not installed";
        }
        netns_ = std::make_unique<NetworkNamespace>("qd-dev");
        daemon_ = std::make_unique<DaemonProcess>(netns_->name(), "qd-dev");
        daemon_->start(environment());
        ASSERT_TRUE(daemon_->waitUntilServing()) << daemon_->output();
        token_ = daemon_->token();
    }

    // The daemon goes first because it runs inside the namespace. Resetting a null pointer does
    // nothing, so this also works after a skipped SetUp.
    void TearDown() override {
        daemon_.reset();
        netns_.reset();
    }

    // Shared by SetUp and the tests that start another daemon, so that a restarted or second
    // daemon gets the same backend as the first.
    static std::vector<std::string> environment() { return {"QUINTAREL_WIREGUARD=" + GetParam()}; }

    // Sends the request from inside the test's namespace, where this daemon listens; port 51400
    // can be in use in several namespaces at once. It uses the current token_, so a test that
    // restarts the daemon must refresh that first.
    HttpReply call(std::string_view path, const std::optional<std::string>& body = std::nullopt) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", token_}}, body, netns_->name());
    }

    // The values go into the JSON unescaped, which works because dotted addresses and hex digits
    // contain no quotes or backslashes. The private key is hex here, while peerBody takes a base64
    // public key.
    static std::string upBody(const std::string& ip, const std::string& keyHex) {
        return R"({"virtual_ip":")" + ip + R"(","private_key":")" + keyHex + R"("})";
    }

    // The endpoint is fixed to an address from a range reserved for documentation, so no real peer
    // is behind it: these tests check configuration, not traffic. Base64 needs no JSON escaping
    // either.
    static std::string peerBody(const std::string& key, const std::string& ip) {
        return R"({"public_key":")" + key + R"(","endpoint":"192.0.2.1:51820","virtual_ip":")" + ip + R"("})";
    }

    // A command without a result reads as an empty text, so checks that look for something in it
    // fail rather than crash.
    std::string inside(const std::vector<std::string>& argv) { return netns_->run(argv).value_or(""); }

    // Lists all links instead of asking for one by name, because "ip link show dev" treats a
    // missing adapter as an error, and here absence is a normal answer.
    bool adapterExists() { return inside({"ip", "-o", "link", "show"}).find("Quintarel-LAN") != std::string::npos; }

    std::string rules() { return inside({"nft", "list", "ruleset"}); }

    // Declared before daemon_, so that plain member destruction, which runs in reverse order,
    // would also end the daemon before its namespace.
    std::unique_ptr<NetworkNamespace> netns_;
    std::unique_ptr<DaemonProcess> daemon_;
    // The token of the daemon process now running; call() sends it with each request.
    std::string token_;
    // A new pair for each test, since gtest builds a new fixture object for every one.
    KeyPair keys_ = generateKeyPair();
};

// Follows one tunnel through its whole life: what "/up" builds in the kernel, how two additions of
// one peer show in "/debug", and that "/down" takes all of it away again.
TEST_P(DeviceTest, UpAddPeerDebugDown) {
    auto up = call("/up", upBody("10.99.0.2", toHex(keys_.privateKey)));
    ASSERT_EQ(up.status, 200) << up.body << daemon_->output();

    // With -o, ip prints each link on a single line, so flags and MTU are found in the same text.
    std::string link = inside({"ip", "-o", "link", "show", "dev", "Quintarel-LAN"});
    EXPECT_NE(link.find("mtu 1360"), std::string::npos) << link;
    // The comma ties the match to the UP entry of the flag list; "LOWER_UP" and "state UP" do not
    // contain ",UP".
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;
    EXPECT_NE(link.find("MULTICAST"), std::string::npos) << link;
    std::string address = inside({"ip", "-o", "-4", "address", "show", "dev", "Quintarel-LAN"});
    // The request named only 10.99.0.2. The daemon adds the /24 prefix, and the broadcast address
    // follows from it: the last eight bits all ones give 10.99.0.255.
    EXPECT_NE(address.find("inet 10.99.0.2/24 brd 10.99.0.255"), std::string::npos) << address;
    std::string firewall = rules();
    // The room's rule: its accept and the three drops of what arrives on the adapter for anything else.
    EXPECT_EQ(count(firewall, "comment \"Quintarel_VPN\""), 4u) << firewall;
    EXPECT_EQ(count(firewall, "comment \"Quintarel_WG_UDP\""), 1u) << firewall;
    // The accepted destinations are the room's own network, all IPv4 multicast and the limited
    // broadcast address.
    EXPECT_NE(firewall.find("ip daddr { 10.99.0.0/24, 224.0.0.0/4, 255.255.255.255 } accept"), std::string::npos)
        << firewall;
    // 255.255.255.255, multicast, and the directed broadcasts of the other networks.
    EXPECT_EQ(count(firewall, "dup to 10.99.0.1 device \"Quintarel-LAN\""), 3u) << firewall;
    EXPECT_NE(firewall.find("ip daddr @other_broadcasts ip daddr set 10.99.0.255 ip saddr set 10.99.0.2"),
              std::string::npos)
        << firewall;
    EXPECT_NE(firewall.find("ip saddr set 10.99.0.2"), std::string::npos) << firewall;
    EXPECT_NE(firewall.find("udp dport 51820 accept"), std::string::npos) << firewall;

    KeyPair peer = generateKeyPair();
    std::string peerKey = toBase64(peer.publicKey);
    // The same key is added twice with different addresses. The second request must extend the
    // existing peer, so the listing below has one public_key line but both allowed IPs.
    ASSERT_EQ(call("/add_peer", peerBody(peerKey, "10.99.0.5")).status, 200);
    ASSERT_EQ(call("/add_peer", peerBody(peerKey, "10.99.0.6")).status, 200);

    auto debug = call("/debug");
    ASSERT_EQ(debug.status, 200) << debug.body;
    EXPECT_EQ(debug.header("Content-Type"), "text/plain");
    const std::string& listing = debug.body;
    // The listing has a fixed shape: the device's lines first, then the peers, then an empty line
    // that ends it.
    EXPECT_TRUE(listing.starts_with("listen_port=51820\n")) << listing;
    EXPECT_TRUE(listing.ends_with("\n\n")) << listing;
    // Keys are listed in hex, although "/add_peer" took this one in base64.
    EXPECT_NE(listing.find("public_key=" + toHex(peer.publicKey) + "\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("protocol_version=1\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("endpoint=192.0.2.1:51820\n"), std::string::npos) << listing;
    // The request carries no keepalive, so the 12 seconds come from the daemon itself.
    EXPECT_NE(listing.find("persistent_keepalive_interval=12\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("allowed_ip=10.99.0.5/32\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("allowed_ip=10.99.0.6/32\n"), std::string::npos) << listing;
    // "device_pubkey=" does not contain "public_key=", so this counts peers only.
    EXPECT_EQ(count(listing, "public_key="), 1u) << "one peer for one key";
    // The leading line break makes this match a whole line, and the text after it pins the
    // position: directly before the first peer. The key is the public half of the private key sent
    // to "/up".
    EXPECT_NE(listing.find("\ndevice_pubkey=" + toHex(keys_.publicKey) + "\npublic_key="), std::string::npos)
        << "the device's own key, after its other lines: " << listing;
    // No secret key may appear in the listing, not even as an empty field.
    EXPECT_EQ(listing.find("private_key"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("preshared_key"), std::string::npos) << listing;
    // errno= is the status line of the WireGuard control protocol; it must not reach the HTTP
    // reply.
    EXPECT_EQ(listing.find("errno="), std::string::npos) << listing;

    auto down = call("/down");
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, "");
    // One "/down" has to remove the adapter, both kinds of commented rules and the copying rules.
    EXPECT_FALSE(adapterExists());
    firewall = rules();
    EXPECT_EQ(firewall.find("Quintarel_VPN"), std::string::npos) << firewall;
    EXPECT_EQ(firewall.find("Quintarel_WG_UDP"), std::string::npos) << firewall;
    EXPECT_EQ(firewall.find("quintarel_copy"), std::string::npos) << firewall;
    // Without a tunnel there is nothing to list, so "/debug" answers 400, while a repeated "/down"
    // still succeeds because the wanted state is already reached.
    EXPECT_EQ(call("/debug").status, 400);
    EXPECT_EQ(call("/down").status, 200);
}

// Uses two peers so that removing one can be told from clearing the whole device: the other key
// must still be listed.
TEST_P(DeviceTest, RemovePeerTakesTheKeyOutOfTheDevice) {
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    const KeyPair kept = generateKeyPair();
    const KeyPair removed = generateKeyPair();
    ASSERT_EQ(call("/add_peer", peerBody(toBase64(kept.publicKey), "10.99.0.5")).status, 200);
    ASSERT_EQ(call("/add_peer", peerBody(toBase64(removed.publicKey), "10.99.0.6")).status, 200);
    // The second round asks for a key that is already gone and must get 200 as well, so a client
    // can repeat the request without harm.
    for (int time = 0; time < 2; ++time) {
        auto reply = call("/remove_peer", R"({"public_key":")" + toBase64(removed.publicKey) + R"("})");
        EXPECT_EQ(reply.status, 200) << "the second time it is no peer: " << reply.body;
    }
    std::string listing = call("/debug").body;
    EXPECT_NE(listing.find("public_key=" + toHex(kept.publicKey) + "\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("public_key=" + toHex(removed.publicKey)), std::string::npos) << listing;
    // The removed peer's address must go with its key.
    EXPECT_EQ(listing.find("allowed_ip=10.99.0.6/32"), std::string::npos) << listing;
    EXPECT_EQ(count(listing, "public_key="), 1u) << listing;
}

// Sends the second "/up" with no "/down" between, so the daemon itself has to take down the first
// tunnel with its adapter, rules and peers.
TEST_P(DeviceTest, SecondUpReplacesTheFirst) {
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    ASSERT_EQ(call("/add_peer", peerBody(toBase64(generateKeyPair().publicKey), "10.99.0.5")).status, 200);

    // The second request carries the same private key in upper-case hex. The unchanged
    // device_pubkey at the end shows that it was read as the same key.
    std::string upper = toHex(keys_.privateKey);
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    auto again = call("/up", upBody("10.99.0.3", upper));
    ASSERT_EQ(again.status, 200) << again.body << daemon_->output();

    EXPECT_EQ(count(inside({"ip", "-o", "link", "show"}), "Quintarel-LAN"), 1u);
    std::string address = inside({"ip", "-o", "-4", "address", "show", "dev", "Quintarel-LAN"});
    EXPECT_NE(address.find("inet 10.99.0.3/24"), std::string::npos) << address;
    EXPECT_EQ(address.find("10.99.0.2/"), std::string::npos) << address;
    std::string firewall = rules();
    // The same counts as after a single "/up". Rules left from the first tunnel would raise them,
    // to 8, 2 and 6 if all had stayed.
    EXPECT_EQ(count(firewall, "Quintarel_VPN"), 4u) << firewall;
    EXPECT_EQ(count(firewall, "Quintarel_WG_UDP"), 1u) << firewall;
    EXPECT_EQ(count(firewall, "dup to"), 3u) << firewall;
    EXPECT_NE(firewall.find("ip saddr set 10.99.0.3"), std::string::npos) << firewall;
    auto debug = call("/debug");
    // Compares the whole body, so any line left from the first tunnel's peer would show.
    EXPECT_EQ(debug.body, "listen_port=51820\ndevice_pubkey=" + toHex(keys_.publicKey) + "\n\n")
        << "a new tunnel starts without peers";
}

TEST_P(DeviceTest, TakenWireGuardPortStillGivesATunnel) {
    // Kept outside the lambda because the socket must stay open for the requests below. It belongs
    // to the namespace it was made in, even after the lambda returns.
    int holder = -1;
    inNetworkNamespace(netns_->name(), [&] {
        holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed address means any local address, so the bind takes port 51820 on all IPv4
        // addresses of the namespace.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(51820);
        // A failed assertion leaves only the lambda: the test is marked as failed but goes on.
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    });
    auto up = call("/up", upBody("10.99.0.2", toHex(keys_.privateKey)));
    // The taken port does not fail the request. The tunnel comes up and accepts peers, and the
    // trouble is reported in the log, which the last checks read.
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_TRUE(adapterExists());
    EXPECT_EQ(call("/add_peer", peerBody(toBase64(generateKeyPair().publicKey), "10.99.0.5")).status, 200);
    EXPECT_EQ(call("/debug").status, 200);
    ::close(holder);
    std::string output = daemon_->output();
    EXPECT_NE(output.find("ERROR: (Quintarel-DAEMON) "), std::string::npos) << output;
    EXPECT_NE(output.find("address already in use"), std::string::npos) << output;
}

// Ends the daemon with its tunnel still up, so the cleanup that "/down" does elsewhere must happen
// on SIGTERM.
TEST_P(DeviceTest, StopClosesTheTunnel) {
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    EXPECT_EQ(daemon_->stop(SIGTERM), 0);
    EXPECT_FALSE(adapterExists());
    EXPECT_FALSE(std::filesystem::exists(daemon_->tokenPath()));
    // Runs outside the namespace, so the ip command does not list itself. An empty answer means
    // that neither the daemon nor a separate backend process is still there.
    auto pids = linux_backend::systemCommandRunner().run({"ip", "netns", "pids", netns_->name()});
    ASSERT_TRUE(pids.has_value());
    EXPECT_EQ(pids->output, "") << "no device process is left behind";
    // The common prefix covers both the Quintarel_VPN and the Quintarel_WG_UDP rules.
    EXPECT_EQ(rules().find("Quintarel_"), std::string::npos) << "no opening is left in the firewall";
    EXPECT_EQ(rules().find("quintarel_copy"), std::string::npos) << "no copies into an adapter that is gone";
}

TEST_P(DeviceTest, AdapterLeftByAKilledDaemonIsReplaced) {
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    // SIGKILL cannot be caught, so this daemon gets no chance to clean up; what it leaves behind
    // is for the next start to deal with.
    daemon_->stop(SIGKILL);
    daemon_->start(environment());
    ASSERT_TRUE(daemon_->waitUntilServing()) << daemon_->output();
    // Checked before any new "/up", so it is the start itself that must have cleared the copying
    // rules.
    EXPECT_EQ(rules().find("quintarel_copy"), std::string::npos) << "the copies went with the other leftovers";
    // call() sends token_, so it has to be read again from the restarted daemon before the next
    // request.
    token_ = daemon_->token();
    auto up = call("/up", upBody("10.99.0.4", toHex(keys_.privateKey)));
    EXPECT_EQ(up.status, 200) << up.body << daemon_->output();
    EXPECT_EQ(count(inside({"ip", "-o", "link", "show"}), "Quintarel-LAN"), 1u);
}

// Several daemons on one machine: each in its own network and mount namespace.
TEST_P(DeviceTest, DaemonsSideBySide) {
    // Declared before the daemon that uses it, so that at the end of the test the daemon is
    // destroyed first.
    NetworkNamespace otherNetns("qd-dev");
    DaemonProcess other(otherNetns.name(), "qd-dev");
    other.start(environment());
    ASSERT_TRUE(other.waitUntilServing()) << other.output();

    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    // call() is tied to the fixture's daemon, so the second one is addressed by hand with its own
    // token and namespace. Both listen on 51400 and both adapters are named Quintarel-LAN, without
    // a clash.
    auto otherUp = httpRequest(51400, "POST", "/up", {{"X-Quintarel-Token", other.token()}},
                               upBody("10.99.0.3", toHex(generateKeyPair().privateKey)), otherNetns.name());
    ASSERT_EQ(otherUp.status, 200) << otherUp.body << other.output();
    EXPECT_EQ(call("/debug").status, 200);
    EXPECT_NE(otherNetns.run({"ip", "-o", "-4", "address", "show", "dev", "Quintarel-LAN"})
                  .value_or("")
                  .find("10.99.0.3/24"),
              std::string::npos);
    EXPECT_EQ(other.stop(SIGTERM), 0);
    EXPECT_EQ(call("/debug").status, 200) << "the other daemon's end leaves this tunnel alone";
}

// The device stops on its own (its adapter deleted under it): the tunnel answers as one that is not
// up, the cause is in the log, and a new "/up" makes a working tunnel again.
TEST_P(DeviceTest, DeviceFailureMarksTheTunnelDown) {
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200);
    // Removes the adapter from outside the daemon, with no request that would tell it.
    inside({"ip", "link", "delete", "dev", "Quintarel-LAN"});
    std::string peer = peerBody(toBase64(generateKeyPair().publicKey), "10.99.0.5");
    HttpReply added = call("/add_peer", peer);
    // Until the daemon notices the device is gone, a request may still reach it (200) or find its
    // control socket already removed (500).
    for (int i = 0; i < 500 && added.status != 400; ++i) {
        // 500 rounds of 20 ms give the daemon at least ten seconds to notice. The loop ends at the
        // first 400, and the checks below judge the last reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        added = call("/add_peer", peer);
    }
    EXPECT_EQ(added.status, 400);
    EXPECT_NE(added.body.find("interface not up"), std::string::npos) << added.body;
    auto debug = call("/debug");
    EXPECT_EQ(debug.status, 400);
    EXPECT_NE(debug.body.find("WireGuard device not initialized"), std::string::npos) << debug.body;
    std::string output = daemon_->output();
    EXPECT_NE(output.find("[TUNNEL] "), std::string::npos) << output;
    // Searches the whole log for the key in the hex form in which "/up" received it.
    EXPECT_EQ(output.find(toHex(keys_.privateKey)), std::string::npos) << "no secret in the log";

    // No "/down" comes before this: the failed tunnel must not block a new one, and a peer can be
    // added to it again.
    ASSERT_EQ(call("/up", upBody("10.99.0.2", toHex(keys_.privateKey))).status, 200) << daemon_->output();
    EXPECT_EQ(call("/add_peer", peer).status, 200);
}

// Runs every DeviceTest once per backend. The names are spelled out because gtest allows only
// letters, digits and underscores in them, so "wireguard-go" cannot be used as it is.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceTest, ::testing::Values("engine", "wireguard-go"),
                         [](const auto& backend) { return backend.param == "engine" ? "Engine" : "WireGuardGo"; });

// `wg` reads and changes the engine through the standard control socket, which only root can use.
TEST(EngineDeviceTest, WgToolShowsAndSetsTheDevice) {
    // Both conditions stand at the start, before any namespace or daemon is made, so a skip leaves
    // nothing to clean up.
    if (!runningAsRoot() || !linux_backend::findProgram("wg")) {
        GTEST_SKIP() << "needs root and wg";
    }
    NetworkNamespace netns("qd-wg");
    DaemonProcess daemon(netns.name(), "qd-wg");
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
    // Asks the daemon for its token at each call, so the lambda keeps no copy of it.
    auto call = [&](std::string_view path, const std::optional<std::string>& body = std::nullopt) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", daemon.token()}}, body, netns.name());
    };
    KeyPair keys = generateKeyPair();
    ASSERT_EQ(call("/up", R"({"virtual_ip":"10.99.0.2","private_key":")" + toHex(keys.privateKey) + R"("})").status, 200);
    std::string peerKey = toBase64(generateKeyPair().publicKey);
    ASSERT_EQ(call("/add_peer", R"({"public_key":")" + peerKey +
                                    R"(","endpoint":"192.0.2.1:51820","virtual_ip":"10.99.0.5"})")
                  .status,
              200);

    // In the daemon's own mount namespace, where its /run/wireguard is.
    auto inDaemon = [&](std::vector<std::string> argv) {
        // The prefix enters the mount and network namespaces of the daemon's process. argv is
        // taken by value, so the caller's list stays unchanged.
        argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(daemon.pid()), "-m", "-n"});
        auto result = linux_backend::systemCommandRunner().run(argv);
        return result ? result->output : std::string();
    };
    // %a prints the permission bits and %F the file type: only the owner may read or write the
    // socket.
    EXPECT_EQ(inDaemon({"stat", "-c", "%a %F", "/run/wireguard/Quintarel-LAN.sock"}), "600 socket\n");

    // A datagram that is no WireGuard message: its count is a "get" line that wg skips.
    inNetworkNamespace(netns.name(), [] {
        int junk = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(51820);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Four bytes are shorter than any WireGuard message, so the engine has to drop the
        // datagram and count it.
        ASSERT_EQ(::sendto(junk, "junk", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
        ::close(junk);
    });
    // The line break after the 1 makes the match exact; a count of 10 would not pass.
    auto counted = [&] { return call("/debug").body.find("dropped_not_wireguard=1\n") != std::string::npos; };
    // sendto returns before the daemon has read the datagram, so the count is polled every 10 ms
    // for up to 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!counted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(counted()) << call("/debug").body;

    std::string shown = inDaemon({"wg", "show", "Quintarel-LAN"});
    EXPECT_NE(shown.find("listening port: 51820"), std::string::npos) << shown;
    EXPECT_NE(shown.find("peer: " + peerKey), std::string::npos) << shown;
    // wg prints keys in base64, unlike the hex of "/debug".
    EXPECT_NE(shown.find("public key: " + toBase64(keys.publicKey)), std::string::npos) << shown;
    EXPECT_EQ(shown.find(toBase64(keys.privateKey)), std::string::npos) << shown;

    // "allowed-ips" replaces the peer's list. The change goes past the HTTP interface, and
    // "/debug" must still show it, because it reports the device's state and not what the requests
    // asked for.
    inDaemon({"wg", "set", "Quintarel-LAN", "peer", peerKey, "allowed-ips", "10.99.0.9/32"});
    auto debug = call("/debug");
    EXPECT_NE(debug.body.find("allowed_ip=10.99.0.9/32\n"), std::string::npos) << debug.body;
    EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

// The relay binding follows the tunnel's own UDP port: the hello leaves from port 51820.
TEST(EngineDeviceTest, RelayHelloLeavesFromTheTunnelPort) {
    // Needs no wg, only root: the test plays the relay itself with a plain UDP socket.
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root for network namespaces and TUN adapters";
    }
    NetworkNamespace netns("qd-hello");
    DaemonProcess daemon(netns.name(), "qd-hello");
    daemon.start();
    ASSERT_TRUE(daemon.waitUntilServing()) << daemon.output();
    int relay = -1;
    // The relay is bound before "/up", so even a hello sent at once finds its port open.
    inNetworkNamespace(netns.name(), [&] {
        relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(3478);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    });
    const KeyPair keys = generateKeyPair();
    // The text is built once, sent in the request and compared with what arrives, so the daemon
    // must pass it on byte for byte.
    const std::string hello = "Quintarel_HELLO:ABCD:CLIENTE:" + toBase64(keys.publicKey) + ":0a1b2c3d";
    auto up = httpRequest(51400, "POST", "/up", {{"X-Quintarel-Token", daemon.token()}},
                          R"({"virtual_ip":"10.99.0.2","private_key":")" + toHex(keys.privateKey) +
                              R"(","relay":"127.0.0.1:3478","hello":")" + hello + R"("})",
                          netns.name());
    ASSERT_EQ(up.status, 200) << up.body << daemon.output();

    pollfd waiting{relay, POLLIN, 0};
    // poll returns 1 when a datagram is waiting and 0 after 20 seconds without one, so a missing
    // hello fails here instead of blocking recvfrom.
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << "no hello reached the relay";
    // Large enough to show an overlong datagram: the hello has 82 characters, 44 of them the
    // base64 key.
    char buffer[512];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = ::recvfrom(relay, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    ::close(relay);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), hello);
    // The source port is what matters: a relay that answers to this address reaches the tunnel's
    // own socket.
    EXPECT_EQ(ntohs(from.sin_port), 51820);
    EXPECT_EQ(daemon.output().find("0a1b2c3d"), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace quintarel::daemon
