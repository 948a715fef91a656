// The firewall rules in network namespaces: against host firewalls that drop input by default, the
// room's traffic and the tunnel's port get in, and only through the adapter for the room's addresses;
// on a computer that routes, with or without a firewall of its own, what arrives on the adapter goes
// nowhere but the room's addresses, also from a member who sends through the tunnel to any address.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/platform/linux/nft_ruleset.h"
#include "daemon/platform/linux/nftables_network_config.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/uapi_client.h"
#include "tests/daemon/support/daemon_process.h"
#include "daemon/tunnel_control.h"
#include "tests/daemon/support/fakes.h"
#include "tests/daemon/support/http_probe.h"
#include "tests/support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;

// An open UDP socket made inside a namespace; it stays there whichever thread uses it.
class UdpSocket {
public:
    UdpSocket(const std::string& netns, const char* address, std::uint16_t port) {
        inNetworkNamespace(netns, [&] {
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in local = endpoint(address, port);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        });
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Joins `group` on the interface of the virtual IP 10.99.0.1, as a game listening in the room does.
    void joinOnAdapter(const char* group) const {
        ip_mreq membership{};
        ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
        ::inet_pton(AF_INET, "10.99.0.1", &membership.imr_interface);
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    }

    void sendTo(const char* address, std::uint16_t port, std::string_view text) const {
        sockaddr_in to = endpoint(address, port);
        ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram within `waitMs`, or nothing.
    std::optional<std::string> receive(int waitMs) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) != 1) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<std::size_t>(size)));
    }

private:
    static sockaddr_in endpoint(const char* address, std::uint16_t port) {
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &result.sin_addr);
        return result;
    }

    int fd_ = -1;
};

// Whether a datagram from `from` to `address`:`port` reaches a socket bound to that port in `to` (which
// joins `address` on the adapter when it is a group).
bool arrivesAt(const NetworkNamespace& from, const NetworkNamespace& to, const char* address, std::uint16_t port) {
    UdpSocket receiver(to.name(), "0.0.0.0", port);
    in_addr destination{};
    ::inet_pton(AF_INET, address, &destination);
    if (IN_MULTICAST(ntohl(destination.s_addr))) {
        receiver.joinOnAdapter(address);
    }
    UdpSocket sender(from.name(), "0.0.0.0", 0);
    sender.sendTo(address, port, "hola");
    // Loopback-fast: a datagram that gets in at all arrives well within this.
    return receiver.receive(500).has_value();
}

// A veth pair between two namespaces: `name` with `hereAddress` in `here`, "eth0" with `otherAddress` in
// `other`, both up.
void link(const NetworkNamespace& here, const NetworkNamespace& other, const std::string& name,
          const std::string& hereAddress, const std::string& otherAddress) {
    mustRun({"ip", "-n", here.name(), "link", "add", name, "type", "veth", "peer", "name", "eth0", "netns",
             other.name()});
    mustRun({"ip", "-n", here.name(), "address", "add", hereAddress, "dev", name});
    mustRun({"ip", "-n", here.name(), "link", "set", name, "up"});
    mustRun({"ip", "-n", other.name(), "address", "add", otherAddress, "dev", "eth0"});
    mustRun({"ip", "-n", other.name(), "link", "set", "eth0", "up"});
}

// A host firewall that drops input, as the commands that build it.
struct HostFirewall {
    std::string name;
    std::vector<std::vector<std::string>> commands;
};

// This computer ("here"), which routes, with the adapter "Quintarel-LAN" (10.99.0.1) towards a room
// member ("peer", 10.99.0.2) and a link "lan0" (192.168.77.1) towards a stranger on its real network
// (192.168.77.2), who routes the room's addresses at this computer. Each of them sends everything
// else, 255.255.255.255 included, to this computer too.
class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        here_ = std::make_unique<NetworkNamespace>("qd-fw-here");
        peer_ = std::make_unique<NetworkNamespace>("qd-fw-peer");
        stranger_ = std::make_unique<NetworkNamespace>("qd-fw-lan");
        link(*here_, *peer_, "Quintarel-LAN", "10.99.0.1/24", "10.99.0.2/24");
        link(*here_, *stranger_, "lan0", "192.168.77.1/24", "192.168.77.2/24");
        ASSERT_TRUE(stranger_->run({"ip", "route", "add", "10.99.0.0/24", "via", "192.168.77.1"}));
        ASSERT_TRUE(stranger_->run({"ip", "route", "add", "default", "via", "192.168.77.1"}));
        ASSERT_TRUE(peer_->run({"ip", "route", "add", "default", "via", "10.99.0.1"}));
        ASSERT_TRUE(here_->run({"sysctl", "-w", "net.ipv4.ip_forward=1"}));
    }

    // Runs the commands of the rules inside "here".
    class HereRunner final : public linux_backend::CommandRunner {
    public:
        explicit HereRunner(std::string netns) : netns_(std::move(netns)) {}
        Result<linux_backend::CommandResult> run(const std::vector<std::string>& argv) override {
            std::vector<std::string> wrapped{"ip", "netns", "exec", netns_};
            wrapped.insert(wrapped.end(), argv.begin(), argv.end());
            return linux_backend::systemCommandRunner().run(wrapped);
        }

    private:
        std::string netns_;
    };

    // The host firewall from scratch, as its tools build it at start or at a reload.
    void startHostFirewall(const HostFirewall& firewall) {
        mustRun({"ip", "netns", "exec", here_->name(), "nft", "flush", "ruleset"});
        for (const auto& command : firewall.commands) {
            std::vector<std::string> argv{"ip", "netns", "exec", here_->name()};
            argv.insert(argv.end(), command.begin(), command.end());
            mustRun(argv);
        }
    }

    // Whether a datagram from `from` to `address`:`port` reaches a socket bound there.
    bool arrives(const NetworkNamespace& from, const char* address, std::uint16_t port) {
        return arrivesAt(from, *here_, address, port);
    }

    std::unique_ptr<NetworkNamespace> here_;
    std::unique_ptr<NetworkNamespace> peer_;
    std::unique_ptr<NetworkNamespace> stranger_;
};

const std::vector<HostFirewall>& hostFirewalls() {
    static const std::vector<HostFirewall> firewalls = {
        {"nftables drop policy",
         {{"nft", "add table inet filter"},
          {"nft", "add chain inet filter input { type filter hook input priority 0 ; policy drop ; }"},
          {"nft", "add rule inet filter input iif lo accept"}}},
        // What ufw builds: the iptables-nft tables with a drop policy on INPUT.
        {"iptables-nft",
         {{"iptables", "-P", "INPUT", "DROP"}, {"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"}}},
        // firewalld's shape: a chain that accepts by policy but ends in a reject.
        {"firewalld-like",
         {{"nft", "add table inet firewalld"},
          {"nft", "add chain inet firewalld filter_INPUT { type filter hook input priority 10 ; policy accept ; }"},
          {"nft", "add rule inet firewalld filter_INPUT ct state established,related accept"},
          {"nft", "add rule inet firewalld filter_INPUT iifname lo accept"},
          {"nft", "add rule inet firewalld filter_INPUT reject with icmpx admin-prohibited"}}},
    };
    return firewalls;
}

TEST_F(FirewallTest, TheRoomGetsThroughHostFirewallsThatDropByDefault) {
    const auto& firewalls = hostFirewalls();
    for (const auto& firewall : firewalls) {
        SCOPED_TRACE(firewall.name);
        startHostFirewall(firewall);
        ASSERT_FALSE(arrives(*peer_, "10.99.0.1", 4000)) << "the host firewall drops before the rules";
        ASSERT_TRUE(arrivesAt(*peer_, *stranger_, "192.168.77.2", 4000)) << "but routes the room to the real network";

        HereRunner runner(here_->name());
        linux_backend::NftablesNetworkConfig network(runner);
        for (FirewallRule rule : {FirewallRule::Vpn, FirewallRule::WgUdp}) {
            network.deleteFirewallRule(rule);
            network.addFirewallRule(rule);
        }
        EXPECT_TRUE(arrives(*peer_, "10.99.0.1", 4000)) << "a room member reaches this computer";
        EXPECT_TRUE(arrives(*peer_, "255.255.255.255", 4000)) << "and its broadcasts do";
        EXPECT_TRUE(arrives(*stranger_, "192.168.77.1", 51820)) << "the tunnel's port is open";
        EXPECT_FALSE(arrives(*stranger_, "10.99.0.1", 4000)) << "a room address from the real network stays out";
        EXPECT_FALSE(arrives(*stranger_, "255.255.255.255", 4000)) << "so do broadcasts of the real network";
        EXPECT_FALSE(arrives(*peer_, "192.168.77.1", 4000)) << "the room reaches none of this computer's other addresses";
        EXPECT_FALSE(arrivesAt(*peer_, *stranger_, "192.168.77.2", 4000)) << "nor, routed on, its real network";

        // Deleting takes every copy away, in every table, and adding again leaves one of each.
        for (FirewallRule rule : {FirewallRule::Vpn, FirewallRule::WgUdp}) {
            network.deleteFirewallRule(rule);
        }
        EXPECT_FALSE(arrives(*peer_, "10.99.0.1", 4000));
        const auto listing = here_->run({"nft", "-j", "-a", "list", "ruleset"});
        ASSERT_TRUE(listing);
        EXPECT_TRUE(linux_backend::namedRules(*listing, FirewallRule::Vpn).empty());
        EXPECT_TRUE(linux_backend::namedRules(*listing, FirewallRule::WgUdp).empty());

        // iptables-nft's tools read the chains that ufw fills: saved and restored by them (which leaves
        // rules the daemon no longer finds by name, hence last), the rules let in no more than before.
        if (firewall.name == "iptables-nft") {
            network.addFirewallRule(FirewallRule::Vpn);
            mustRun({"ip", "netns", "exec", here_->name(), "sh", "-c", "iptables-save | iptables-restore"});
            EXPECT_TRUE(arrives(*peer_, "10.99.0.1", 4000));
            EXPECT_TRUE(arrives(*peer_, "255.255.255.255", 4000));
            EXPECT_FALSE(arrives(*peer_, "192.168.77.1", 4000)) << "a rule read as accepting the whole adapter";
            // The daemon's own drops would hide such a rule: each copy that iptables reads names its
            // destination.
            std::istringstream saved(mustRun({"ip", "netns", "exec", here_->name(), "iptables", "-S", "INPUT"}));
            for (std::string line; std::getline(saved, line);) {
                if (line.find("Quintarel-LAN") != std::string::npos) {
                    EXPECT_NE(line.find(" -d "), std::string::npos)
                        << "a rule read as accepting the whole adapter: " << line;
                }
            }
        }
    }
}

// A host firewall that reloads rebuilds its tables and drops the rules ("nft flush ruleset" drops even
// the daemon's own table). While the tunnel is up they come back at the next check.
TEST_F(FirewallTest, RulesDroppedByAHostFirewallReloadComeBackWhileTheTunnelIsUp) {
    for (const auto& firewall : hostFirewalls()) {
        SCOPED_TRACE(firewall.name);
        startHostFirewall(firewall);
        HereRunner runner(here_->name());
        linux_backend::NftablesNetworkConfig network(runner);
        FakePlatform platform;
        quintarel::testing::LogCapture log;
        TunnelControl tunnel(platform, network, std::chrono::milliseconds(50));
        const std::string up = R"({"virtual_ip":"10.99.0.1","private_key":")" + std::string(64, 'a') + R"("})";
        ASSERT_EQ(tunnel.handleUp(up).status, 200);
        ASSERT_TRUE(arrives(*peer_, "10.99.0.1", 4000));

        startHostFirewall(firewall);
        bool back = false;
        for (int attempt = 0; attempt < 40 && !back; ++attempt) {
            back = arrives(*peer_, "10.99.0.1", 4000);
        }
        EXPECT_TRUE(back) << "a room member reaches this computer again";
        EXPECT_TRUE(arrives(*stranger_, "192.168.77.1", 51820)) << "the tunnel's port is open again";
        EXPECT_FALSE(arrives(*stranger_, "10.99.0.1", 4000)) << "a room address from the real network stays out";
        EXPECT_FALSE(arrivesAt(*peer_, *stranger_, "192.168.77.2", 4000)) << "the room is not routed on again";
        EXPECT_TRUE(log.contains("[FIREWALL] Las reglas del firewall ya no estaban"));

        // Without a tunnel nothing is put back.
        ASSERT_EQ(tunnel.handleDown().status, 200);
        startHostFirewall(firewall);
        tunnel.restoreFirewallRules();
        const auto listing = here_->run({"nft", "-j", "-a", "list", "ruleset"});
        ASSERT_TRUE(listing);
        EXPECT_TRUE(linux_backend::namedRules(*listing, FirewallRule::Vpn).empty());
    }
}

// A member who sends through the tunnel to any address it likes, as a modified client can: wireguard-go
// with the whole IPv4 space as the allowed IPs of its one peer, the daemon of "victim". The victim
// routes (forwarding on), has no firewall of its own and a LAN behind it, "lan0" (192.168.78.1), whose
// computer (192.168.78.2) routes through the victim.
class RoomReachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN adapters";
        }
        if (!linux_backend::findProgram("wireguard-go")) {
            GTEST_SKIP() << "wireguard-go is not installed";
        }
        victim_ = std::make_unique<NetworkNamespace>("qrv");
        member_ = std::make_unique<NetworkNamespace>("qrm");
        lan_ = std::make_unique<NetworkNamespace>("qrl");
        link(*victim_, *member_, "wan0", "10.203.0.1/24", "10.203.0.2/24");
        link(*victim_, *lan_, "lan0", "192.168.78.1/24", "192.168.78.2/24");
        ASSERT_TRUE(lan_->run({"ip", "route", "add", "default", "via", "192.168.78.1"}));
        ASSERT_TRUE(victim_->run({"sysctl", "-w", "net.ipv4.ip_forward=1"}));

        daemon_ = std::make_unique<DaemonProcess>(victim_->name(), "qrv");
        daemon_->start();
        ASSERT_TRUE(daemon_->waitUntilServing()) << daemon_->output();
        auto up = call("/up", fmt::format(R"({{"virtual_ip":"10.99.0.1","private_key":"{}"}})",
                                          toHex(victimKeys_.privateKey)));
        ASSERT_EQ(up.status, 200) << up.body << daemon_->output();
        auto peer = call("/add_peer",
                         fmt::format(R"({{"public_key":"{}","endpoint":"10.203.0.2:51820","virtual_ip":"10.99.0.2"}})",
                                     toBase64(memberKeys_.publicKey)));
        ASSERT_EQ(peer.status, 200) << peer.body;

        // The namespace's name is unique on this machine, and so the interface's socket file.
        interface_ = member_->name().substr(0, 15);
        ASSERT_TRUE(member_->run({"wireguard-go", interface_}));
        auto set = linux_backend::uapiSet(
            "/var/run/wireguard/" + interface_ + ".sock",
            fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint=10.203.0.1:51820\n"
                        "allowed_ip=0.0.0.0/0\n",
                        toHex(memberKeys_.privateKey), toHex(victimKeys_.publicKey)),
            std::chrono::seconds(5));
        ASSERT_TRUE(set) << set.error();
        ASSERT_TRUE(member_->run({"ip", "address", "add", "10.99.0.2/24", "dev", interface_}));
        ASSERT_TRUE(member_->run({"ip", "link", "set", interface_, "mtu", "1360", "up"}));
        ASSERT_TRUE(member_->run({"ip", "route", "add", "default", "dev", interface_}));
    }

    void TearDown() override {
        if (member_ && !interface_.empty()) {
            member_->run({"ip", "link", "delete", interface_});
        }
        daemon_.reset();
        victim_.reset();
        member_.reset();
        lan_.reset();
    }

    HttpReply call(std::string_view path, const std::string& body) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", daemon_->token()}}, body, victim_->name());
    }

    // The packets that the daemon's drops in `chain` of its own table have stopped.
    std::uint64_t dropped(const std::string& chain) const {
        const auto listing = victim_->run({"nft", "-j", "list", "chain", "inet", "quintarel", chain});
        std::uint64_t packets = 0;
        if (!listing) {
            return packets;
        }
        const nlohmann::json parsed = nlohmann::json::parse(*listing);
        for (const auto& entry : parsed["nftables"]) {
            if (!entry.contains("rule")) {
                continue;
            }
            for (const auto& expression : entry["rule"]["expr"]) {
                if (expression.contains("counter")) {
                    packets += expression["counter"]["packets"].get<std::uint64_t>();
                }
            }
        }
        return packets;
    }

    KeyPair victimKeys_ = generateKeyPair();
    KeyPair memberKeys_ = generateKeyPair();
    std::unique_ptr<NetworkNamespace> victim_;
    std::unique_ptr<NetworkNamespace> member_;
    std::unique_ptr<NetworkNamespace> lan_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string interface_;
};

TEST_F(RoomReachTest, AMemberReachesOnlyTheRoomOfAComputerThatRoutesWithoutAFirewall) {
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        answered = member_->run({"ping", "-c", "1", "-W", "1", "10.99.0.1"}).has_value();
    }
    ASSERT_TRUE(answered) << "the virtual IP answers through the tunnel " << daemon_->output();

    struct Case {
        const char* destination;
        const NetworkNamespace* receiver;
        bool arrives;
        const char* what;
    };
    const Case cases[] = {
        {"10.99.0.1", victim_.get(), true, "the virtual IP"},
        {"10.99.0.255", victim_.get(), true, "the room's broadcast address"},
        {"255.255.255.255", victim_.get(), true, "the limited broadcast"},
        {"239.1.2.3", victim_.get(), true, "a group joined on the adapter"},
        {"192.168.78.1", victim_.get(), false, "another address of the victim"},
        {"192.168.78.2", lan_.get(), false, "a computer of the victim's LAN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arrivesAt(*member_, *c.receiver, c.destination, 4000), c.arrives) << c.what;
    }
    // Both reached the victim, and its own table stopped them there.
    EXPECT_EQ(dropped("input"), 1u) << "the datagram to another address";
    EXPECT_EQ(dropped("forward"), 1u) << "the datagram to the LAN";
}

}  // namespace
}  // namespace quintarel::daemon
