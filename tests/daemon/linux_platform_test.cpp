#include "daemon/platform/linux/nftables_network_config.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/systemd_service_manager.h"
#include "daemon/service_control.h"
#include "tests/daemon/support/fake_runner.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace quintarel::daemon::linux_backend {
namespace {

using quintarel::daemon::testing::FakeRunner;
using Lines = std::vector<std::string>;

TEST(Nftables, RulesAreNamedByTheirComment) {
    EXPECT_EQ(nftAddRuleArgs(FirewallRule::Vpn),
              (Lines{"nft", "add", "rule", "inet", "quintarel", "input", "ip", "daddr",
                     "{ 10.99.0.0/24, 224.0.0.0/4, 255.255.255.255 }", "accept", "comment", "\"Quintarel_VPN\""}));
    EXPECT_EQ(nftAddRuleArgs(FirewallRule::WgUdp),
              (Lines{"nft", "add", "rule", "inet", "quintarel", "input", "udp", "dport", "51820", "accept",
                     "comment", "\"Quintarel_WG_UDP\""}));
    EXPECT_EQ(ipSetAddressArgs("Quintarel-LAN", "10.99.0.3"),
              (Lines{"ip", "address", "replace", "10.99.0.3/24", "broadcast", "+", "dev", "Quintarel-LAN"}));
}

std::string joined(const Lines& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

TEST(Nftables, BroadcastCopiesReplaceTheirTableInOneTransaction) {
    EXPECT_EQ(joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.3")),
              "nft add table ip quintarel_copy ; delete table ip quintarel_copy ; add table ip quintarel_copy ; "
              "add chain ip quintarel_copy output { type filter hook output priority filter ; policy accept ; } ; "
              "add rule ip quintarel_copy output oifname != { \"Quintarel-LAN\", \"lo\" } ip daddr 255.255.255.255 "
              "udp dport != { 67, 68, 137, 138, 1900, 5353, 5355 } dup to 10.99.0.1 device \"Quintarel-LAN\" ; "
              "add rule ip quintarel_copy output oifname != { \"Quintarel-LAN\", \"lo\" } ip daddr 224.0.0.0/4 "
              "ip daddr != { 224.0.0.251, 224.0.0.252, 239.255.255.250 } ip ttl != 0 "
              "udp dport != { 67, 68, 137, 138, 1900, 5353, 5355 } dup to 10.99.0.1 device \"Quintarel-LAN\" ; "
              "add chain ip quintarel_copy postrouting { type filter hook postrouting priority filter ; "
              "policy accept ; } ; "
              "add rule ip quintarel_copy postrouting oifname \"Quintarel-LAN\" ip saddr != 10.99.0.3 "
              "ip daddr { 224.0.0.0/4, 255.255.255.255 } ip saddr set 10.99.0.3");
    // The copies go towards another member's address: this computer's own would route them back to it.
    EXPECT_NE(joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.1")).find("dup to 10.99.0.2 device"),
              std::string::npos);
    EXPECT_EQ(joined(nftStopBroadcastCopiesArgs()),
              "nft add table ip quintarel_copy ; delete table ip quintarel_copy");
}

// A ruleset as `nft -j -a list ruleset` gives it: this daemon's own table, a host table whose input
// drops by policy, one that accepts by policy but rejects in a rule, one that cannot drop, an output
// chain, and a table named so that nft would read it as more than a name.
constexpr const char* kRuleset = R"({"nftables":[{"metainfo":{"json_schema_version":1}},
    {"table":{"family":"inet","name":"quintarel","handle":1}},
    {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
    {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}},
    {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":5,"comment":"Quintarel_WG_UDP","expr":[{"accept":null}]}},
    {"chain":{"family":"ip","table":"filter","name":"INPUT","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"rule":{"family":"ip","table":"filter","chain":"INPUT","handle":9,"comment":"Quintarel_VPN","expr":[{"accept":null}]}},
    {"chain":{"family":"inet","table":"firewalld","name":"filter_INPUT","handle":2,"type":"filter","hook":"input","prio":10,"policy":"accept"}},
    {"chain":{"family":"inet","table":"firewalld","name":"filter_IN_public","handle":3}},
    {"rule":{"family":"inet","table":"firewalld","chain":"filter_IN_public","handle":8,"expr":[{"match":{"op":"==","left":{"meta":{"key":"l4proto"}},"right":"tcp"}},{"reject":{"type":"icmpx","expr":"admin-prohibited"}}]}},
    {"chain":{"family":"ip6","table":"filter","name":"INPUT","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"chain":{"family":"inet","table":"open","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
    {"rule":{"family":"inet","table":"open","chain":"input","handle":2,"expr":[{"counter":null}]}},
    {"chain":{"family":"inet","table":"out","name":"output","handle":1,"type":"filter","hook":"output","prio":0,"policy":"drop"}},
    {"chain":{"family":"inet","table":"x ; flush ruleset","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"drop"}},
    {"rule":{"family":"inet","table":"x ; flush ruleset","chain":"input","handle":3,"comment":"Quintarel_VPN","expr":[]}}]})";

TEST(Nftables, FindsEveryCopyOfARuleByItsName) {
    using Ref = NftRuleRef;
    EXPECT_EQ(namedRules(kRuleset, FirewallRule::Vpn),
              (std::vector<Ref>{Ref{{"inet", "quintarel", "input"}, 4}, Ref{{"ip", "filter", "INPUT"}, 9}}));
    EXPECT_EQ(namedRules(kRuleset, FirewallRule::WgUdp), (std::vector<Ref>{Ref{{"inet", "quintarel", "input"}, 5}}));
    EXPECT_TRUE(namedRules("not json", FirewallRule::Vpn).empty());
}

TEST(Nftables, FindsTheHostsInputChainsThatCanDrop) {
    using Chain = NftChainRef;
    EXPECT_EQ(droppingInputChains(kRuleset, FirewallRule::Vpn),
              (std::vector<Chain>{{"ip", "filter", "INPUT"}, {"inet", "firewalld", "filter_INPUT"}}));
    // The tunnel's port may be reached over IPv6 too.
    EXPECT_EQ(droppingInputChains(kRuleset, FirewallRule::WgUdp),
              (std::vector<Chain>{{"ip", "filter", "INPUT"}, {"inet", "firewalld", "filter_INPUT"},
                                  {"ip6", "filter", "INPUT"}}));
    EXPECT_TRUE(droppingInputChains("[]", FirewallRule::Vpn).empty());
}

// In place means in the own table and in every chain that can drop; here the room's rule lacks its
// copy in firewalld's chain, and the port's rule has only its own table's.
TEST(Nftables, ARuleIsInPlaceOnlyWithEveryCopy) {
    EXPECT_FALSE(ruleInPlace(kRuleset, FirewallRule::Vpn));
    EXPECT_FALSE(ruleInPlace(kRuleset, FirewallRule::WgUdp));
    const std::string ownOnly = R"({"nftables":[
        {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
        {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}}]})";
    EXPECT_TRUE(ruleInPlace(ownOnly, FirewallRule::Vpn)) << "no host chain drops: the own table suffices";
    EXPECT_FALSE(ruleInPlace(ownOnly, FirewallRule::WgUdp));
    EXPECT_FALSE(ruleInPlace(R"({"nftables":[]})", FirewallRule::Vpn)) << "a flushed ruleset";
}

TEST(Nftables, DeletesEveryCopyAndAddsToItsOwnTableThenToTheDroppingChains) {
    FakeRunner runner;
    runner.answer = [](const std::vector<std::string>& argv) -> Result<CommandResult> {
        if (argv[1] == "-j") {
            return CommandResult{0, kRuleset};
        }
        return CommandResult{};
    };
    NftablesNetworkConfig network(runner);
    network.deleteFirewallRule(FirewallRule::Vpn);
    network.addFirewallRule(FirewallRule::Vpn);
    EXPECT_EQ(runner.commands(),
              (Lines{"nft -j -a list ruleset", "nft delete rule inet quintarel input handle 4",
                     "nft delete rule ip filter INPUT handle 9", "nft add table inet quintarel",
                     "nft add chain inet quintarel input { type filter hook input priority filter ; policy accept ; }",
                     "nft add rule inet quintarel input ip daddr { 10.99.0.0/24, 224.0.0.0/4, 255.255.255.255 } accept "
                     "comment \"Quintarel_VPN\"",
                     "nft -j -a list ruleset",
                     "nft insert rule ip filter INPUT iifname \"Quintarel-LAN\" ip daddr 10.99.0.0/24 accept comment "
                     "\"Quintarel_VPN\" ; insert rule ip filter INPUT iifname \"Quintarel-LAN\" ip daddr 224.0.0.0/4 "
                     "accept comment \"Quintarel_VPN\" ; insert rule ip filter INPUT iifname \"Quintarel-LAN\" "
                     "ip daddr 255.255.255.255 accept comment \"Quintarel_VPN\"",
                     "nft insert rule inet firewalld filter_INPUT iifname \"Quintarel-LAN\" ip daddr 10.99.0.0/24 "
                     "accept comment \"Quintarel_VPN\" ; insert rule inet firewalld filter_INPUT iifname "
                     "\"Quintarel-LAN\" ip daddr 224.0.0.0/4 accept comment \"Quintarel_VPN\" ; insert rule inet "
                     "firewalld filter_INPUT iifname \"Quintarel-LAN\" ip daddr 255.255.255.255 accept comment "
                     "\"Quintarel_VPN\""}));
}

// Only a listing that can be read tells that a rule is gone. From one that cannot, the rules could
// not be found to delete: putting them back would add a copy to the own table at every check.
TEST(Nftables, RulesCountAsMissingOnlyInAListingThatCanBeRead) {
    struct Case {
        std::string name;
        CommandResult listing;
        bool missing;
    };
    const Case cases[] = {
        {"flushed ruleset", {0, R"({"nftables":[{"metainfo":{"json_schema_version":1}}]})"}, true},
        {"rules in place", {0, R"({"nftables":[
            {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
            {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}},
            {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":5,"comment":"Quintarel_WG_UDP","expr":[{"accept":null}]}}]})"},
         false},
        {"nft failed", {1, "Error: ...\n"}, false},
        {"no output", {0, ""}, false},
        {"a warning before the listing", {0, "Warning: ...\n{\"nftables\":[]}"}, false},
        {"not a listing", {0, R"({"other":[]})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.answer = [&](const std::vector<std::string>&) -> Result<CommandResult> { return c.listing; };
        NftablesNetworkConfig network(runner);
        EXPECT_EQ(network.firewallRulesMissing(), c.missing);
    }
}

TEST(Nftables, AddressFailureCarriesStatusAndOutput) {
    FakeRunner runner;
    runner.answer = [](const std::vector<std::string>&) -> Result<CommandResult> {
        return CommandResult{2, "Cannot find device \"Quintarel-LAN\"\n"};
    };
    NftablesNetworkConfig network(runner);
    auto result = network.setAdapterAddress("Quintarel-LAN", "10.99.0.2");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error, "exit status 2");
    EXPECT_EQ(result.error().output, "Cannot find device \"Quintarel-LAN\"\n");
}

class SystemdTest : public ::testing::Test {
protected:
    SystemdServiceManager manager(bool systemdRunning = true) {
        return SystemdServiceManager(kServiceConfig,
                                     {unitDirectory_, std::filesystem::path("/opt/quintarel/quintarel-daemon"),
                                      systemdRunning},
                                     runner_);
    }
    std::filesystem::path unitFile() const { return unitDirectory_ / "Quintarel_Network_Service.service"; }

    quintarel::testing::TempDir temp_{"quintarel-units"};
    std::filesystem::path unitDirectory_ = temp_.path();
    FakeRunner runner_;
};

TEST_F(SystemdTest, InstallWritesAnEnabledUnitAndRefusesASecondOne) {
    auto systemd = manager();
    ASSERT_TRUE(systemd.install().has_value());
    std::ifstream file(unitFile());
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("Description=Motor invisible de red para Quintarel Network.\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/quintarel/quintarel-daemon\"\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(text.find("User="), std::string::npos) << "system units run as root by default";
    EXPECT_EQ(runner_.commands(),
              (Lines{"systemctl daemon-reload", "systemctl enable Quintarel_Network_Service.service"}));

    auto again = systemd.install();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "service Quintarel_Network_Service already exists");
}

TEST_F(SystemdTest, FailedEnableLeavesNoUnitBehind) {
    runner_.answer = [](const std::vector<std::string>&) -> Result<CommandResult> {
        return CommandResult{1, "Failed to enable unit: Access denied\n"};
    };
    auto result = manager(false).install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "exit status 1: Failed to enable unit: Access denied");
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
}

TEST_F(SystemdTest, UninstallRemovesTheUnitWithoutStoppingIt) {
    auto systemd = manager();
    auto missing = systemd.uninstall();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "service Quintarel_Network_Service is not installed");

    ASSERT_TRUE(systemd.install().has_value());
    ASSERT_TRUE(systemd.uninstall().has_value());
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    Lines commands = runner_.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "systemctl stop Quintarel_Network_Service.service"), 0);
    EXPECT_EQ(commands.back(), "systemctl daemon-reload");
}

TEST_F(SystemdTest, StartStopAndRestartGoThroughSystemctl) {
    auto systemd = manager();
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "start").has_value());
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "stop").has_value());
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "restart").has_value());
    EXPECT_EQ(runner_.commands(),
              (Lines{"systemctl start Quintarel_Network_Service.service", "systemctl stop Quintarel_Network_Service.service",
                     "systemctl stop Quintarel_Network_Service.service",
                     "systemctl start Quintarel_Network_Service.service"}));
}

TEST(UnitFile, QuotesTheExecutablePath) {
    auto text = unitFileText(kServiceConfig, "/opt/my games/100%$x\"\\/quintarel-daemon");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("ExecStart=\"/opt/my games/100%%$$x\\\"\\\\/quintarel-daemon\"\n"), std::string::npos) << *text;
    EXPECT_FALSE(unitFileText(kServiceConfig, "/opt/a\nb/quintarel-daemon").has_value());
}

TEST(Process, FindsProgramsOnlyInAbsolutePathEntries) {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ".:bin:/usr/bin", 1);
    EXPECT_EQ(findProgram("env"), std::optional<std::string>("/usr/bin/env"));
    EXPECT_EQ(findProgram("no-such-program-here"), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(Process, RunsWithArgumentsAndCapturesOutput) {
    auto result = systemCommandRunner().run({"sh", "-c", "echo out; echo err >&2; exit 3", "ignored"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_EQ(result->output, "out\nerr\n");
    EXPECT_EQ(describeExit(3), "exit status 3");

    auto literal = systemCommandRunner().run({"echo", "$HOME;", "`id`"});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->output, "$HOME; `id`\n") << "arguments reach the program untouched";

    auto missing = systemCommandRunner().run({"no-such-program-here"});
    ASSERT_FALSE(missing.has_value());
}

TEST(Process, ChildrenInheritNoOtherDescriptor) {
    int opened = ::open("/dev/null", O_RDONLY);
    int fd = ::fcntl(opened, F_DUPFD, 100);  // without FD_CLOEXEC on purpose
    ::close(opened);
    ASSERT_GE(fd, 100);
    auto result = systemCommandRunner().run({"ls", "/proc/self/fd"});
    ::close(fd);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output.find(std::to_string(fd) + "\n"), std::string::npos) << result->output;
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
