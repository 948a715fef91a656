// The nft and ip argument lists byte for byte, the readings of a ruleset listing, and the backend that
// runs them against a fake runner.
#include "daemon/platform/linux/nftables_network_config.h"
#include "daemon/platform/linux/nft_commands.h"
#include "daemon/platform/linux/nft_ruleset.h"
#include "tests/daemon/support/fake_runner.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace quintarel::daemon::linux_backend {
namespace {

using quintarel::daemon::testing::FakeRunner;
using Lines = std::vector<std::string>;

std::string joined(const Lines& args) {
    std::string text;
    for (const std::string& arg : args) {
        text += (text.empty() ? "" : " ") + arg;
    }
    return text;
}

TEST(Nftables, RulesAreNamedByTheirComment) {
    EXPECT_EQ(nftAddRuleArgs(FirewallRule::WgUdp),
              (Lines{"nft", "add", "rule", "inet", "quintarel", "input", "udp", "dport", "51820", "accept",
                     "comment", "\"Quintarel_WG_UDP\""}));
    EXPECT_EQ(ipSetAddressArgs("Quintarel-LAN", "10.99.0.3"),
              (Lines{"ip", "address", "replace", "10.99.0.3/24", "broadcast", "+", "dev", "Quintarel-LAN"}));
}

// The room gets in for its addresses, and what arrives on the adapter goes nowhere else: neither to
// another address of this computer nor, routed on, to its networks.
TEST(Nftables, TheRoomsRuleAdmitsItsAddressesAndDropsTheRestOfTheAdapterInOneTransaction) {
    EXPECT_EQ(joined(nftAddRuleArgs(FirewallRule::Vpn)),
              "nft add rule inet quintarel input ip daddr { 10.99.0.0/24, 224.0.0.0/4, 255.255.255.255 } accept "
              "comment \"Quintarel_VPN\" ; "
              "add rule inet quintarel input iifname \"Quintarel-LAN\" ip daddr != { 10.99.0.0/24, 224.0.0.0/4, "
              "255.255.255.255 } counter drop comment \"Quintarel_VPN\" ; "
              "add rule inet quintarel input iifname \"Quintarel-LAN\" meta nfproto ipv6 counter drop comment "
              "\"Quintarel_VPN\" ; "
              "add rule inet quintarel forward iifname \"Quintarel-LAN\" counter drop comment \"Quintarel_VPN\"");
    EXPECT_EQ(joined(nftAddChainArgs("forward")),
              "nft add chain inet quintarel forward { type filter hook forward priority filter ; policy accept ; }");
    EXPECT_EQ(Lines(nftOwnChains(FirewallRule::Vpn).begin(), nftOwnChains(FirewallRule::Vpn).end()),
              (Lines{"input", "forward"}));
    EXPECT_EQ(Lines(nftOwnChains(FirewallRule::WgUdp).begin(), nftOwnChains(FirewallRule::WgUdp).end()),
              (Lines{"input"}));
}

TEST(Nftables, BroadcastCopiesReplaceTheirTableInOneTransaction) {
    const Lines others{"10.0.0.255", "192.168.1.255"};
    EXPECT_EQ(joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.3", others)),
              "nft add table ip quintarel_copy ; delete table ip quintarel_copy ; add table ip quintarel_copy ; "
              "add set ip quintarel_copy other_broadcasts { type ipv4_addr ; } ; "
              "add element ip quintarel_copy other_broadcasts { 10.0.0.255, 192.168.1.255 } ; "
              "add chain ip quintarel_copy output { type filter hook output priority filter ; policy accept ; } ; "
              "add rule ip quintarel_copy output oifname != { \"Quintarel-LAN\", \"lo\" } ip daddr 255.255.255.255 "
              "udp dport != { 67, 68, 137, 138, 1900, 5353, 5355 } dup to 10.99.0.1 device \"Quintarel-LAN\" ; "
              "add rule ip quintarel_copy output oifname != { \"Quintarel-LAN\", \"lo\" } ip daddr 224.0.0.0/4 "
              "ip daddr != { 224.0.0.0/24, 239.255.255.250 } ip ttl != 0 "
              "udp dport != { 67, 68, 137, 138, 1900, 5353, 5355 } dup to 10.99.0.1 device \"Quintarel-LAN\" ; "
              "add rule ip quintarel_copy output oifname != { \"Quintarel-LAN\", \"lo\" } ip daddr @other_broadcasts "
              "udp dport != { 67, 68, 137, 138, 1900, 5353, 5355 } dup to 10.99.0.1 device \"Quintarel-LAN\" ; "
              "add chain ip quintarel_copy postrouting { type filter hook postrouting priority filter ; "
              "policy accept ; } ; "
              "add rule ip quintarel_copy postrouting oifname \"Quintarel-LAN\" ip daddr @other_broadcasts "
              "ip daddr set 10.99.0.255 ip saddr set 10.99.0.3 ; "
              "add rule ip quintarel_copy postrouting oifname \"Quintarel-LAN\" ip saddr != 10.99.0.3 "
              "ip daddr { 224.0.0.0/4, 255.255.255.255 } ip saddr set 10.99.0.3");
    // The copies go towards another member's address: this computer's own would route them back to it.
    EXPECT_NE(joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.1", others)).find("dup to 10.99.0.2 device"),
              std::string::npos);
    // nft refuses an empty element list: with no other network the set stays empty.
    EXPECT_EQ(joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.3", {})).find("add element"), std::string::npos);
    EXPECT_EQ(joined(nftSetOtherBroadcastsArgs(others)),
              "nft flush set ip quintarel_copy other_broadcasts ; "
              "add element ip quintarel_copy other_broadcasts { 10.0.0.255, 192.168.1.255 }");
    EXPECT_EQ(joined(nftSetOtherBroadcastsArgs({})), "nft flush set ip quintarel_copy other_broadcasts");
    EXPECT_EQ(joined(nftStopBroadcastCopiesArgs()),
              "nft add table ip quintarel_copy ; delete table ip quintarel_copy");
}

// A ruleset as `nft -j -a list ruleset` gives it: this daemon's own table (with the room's drops), a
// host table whose input drops by policy, one that accepts by policy but rejects in a rule, one that
// cannot drop, an output chain, and a table named so that nft would read it as more than a name.
constexpr const char* kRuleset = R"({"nftables":[{"metainfo":{"json_schema_version":1}},
    {"table":{"family":"inet","name":"quintarel","handle":1}},
    {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
    {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}},
    {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":5,"comment":"Quintarel_WG_UDP","expr":[{"accept":null}]}},
    {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":6,"comment":"Quintarel_VPN","expr":[{"counter":{"packets":0,"bytes":0}},{"drop":null}]}},
    {"chain":{"family":"inet","table":"quintarel","name":"forward","handle":2,"type":"filter","hook":"forward","prio":0,"policy":"accept"}},
    {"rule":{"family":"inet","table":"quintarel","chain":"forward","handle":7,"comment":"Quintarel_VPN","expr":[{"counter":{"packets":0,"bytes":0}},{"drop":null}]}},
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
              (std::vector<Ref>{Ref{{"inet", "quintarel", "input"}, 4}, Ref{{"inet", "quintarel", "input"}, 6},
                                Ref{{"inet", "quintarel", "forward"}, 7}, Ref{{"ip", "filter", "INPUT"}, 9}}));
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

// In place means in each of its chains of the own table and in every chain that can drop; here the
// room's rule lacks its copy in firewalld's chain, and the port's rule has only its own table's.
TEST(Nftables, ARuleIsInPlaceOnlyWithEveryCopy) {
    EXPECT_FALSE(ruleInPlace(kRuleset, FirewallRule::Vpn));
    EXPECT_FALSE(ruleInPlace(kRuleset, FirewallRule::WgUdp));
    const std::string inputOnly = R"({"nftables":[
        {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
        {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}}]})";
    EXPECT_FALSE(ruleInPlace(inputOnly, FirewallRule::Vpn)) << "the drop of what the room would have forwarded is gone";
    const std::string ownOnly = R"({"nftables":[
        {"chain":{"family":"inet","table":"quintarel","name":"input","handle":1,"type":"filter","hook":"input","prio":0,"policy":"accept"}},
        {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":4,"comment":"Quintarel_VPN","expr":[{"accept":null}]}},
        {"chain":{"family":"inet","table":"quintarel","name":"forward","handle":2,"type":"filter","hook":"forward","prio":0,"policy":"accept"}},
        {"rule":{"family":"inet","table":"quintarel","chain":"forward","handle":7,"comment":"Quintarel_VPN","expr":[{"drop":null}]}}]})";
    EXPECT_TRUE(ruleInPlace(ownOnly, FirewallRule::Vpn)) << "no host chain drops: the own table suffices";
    EXPECT_FALSE(ruleInPlace(ownOnly, FirewallRule::WgUdp));
    EXPECT_FALSE(ruleInPlace(R"({"nftables":[]})", FirewallRule::Vpn)) << "a flushed ruleset";
}

TEST(Nftables, DeletesEveryCopyAndAddsToItsOwnTableThenToTheDroppingChains) {
    ::quintarel::testing::LogCapture logs;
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
                     "nft delete rule inet quintarel input handle 6", "nft delete rule inet quintarel forward handle 7",
                     "nft delete rule ip filter INPUT handle 9", "nft add table inet quintarel",
                     "nft add chain inet quintarel input { type filter hook input priority filter ; policy accept ; }",
                     "nft add chain inet quintarel forward { type filter hook forward priority filter ; policy "
                     "accept ; }",
                     joined(nftAddRuleArgs(FirewallRule::Vpn)),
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
    EXPECT_TRUE(logs.lines().empty()) << "runs that succeed log nothing: " << logs.text();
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
            {"rule":{"family":"inet","table":"quintarel","chain":"input","handle":5,"comment":"Quintarel_WG_UDP","expr":[{"accept":null}]}},
            {"chain":{"family":"inet","table":"quintarel","name":"forward","handle":2,"type":"filter","hook":"forward","prio":0,"policy":"accept"}},
            {"rule":{"family":"inet","table":"quintarel","chain":"forward","handle":6,"comment":"Quintarel_VPN","expr":[{"drop":null}]}}]})"},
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

// The copies count as missing only when a listing that can be read lacks one of their chains: the
// table deleted alone, or the whole ruleset flushed.
TEST(Nftables, BroadcastCopiesCountAsMissingOnlyInAListingThatCanBeRead) {
    constexpr const char* kOutput =
        R"({"chain":{"family":"ip","table":"quintarel_copy","name":"output","handle":1,"type":"filter","hook":"output","prio":0,"policy":"accept"}})";
    constexpr const char* kPostrouting =
        R"({"chain":{"family":"ip","table":"quintarel_copy","name":"postrouting","handle":3,"type":"filter","hook":"postrouting","prio":0,"policy":"accept"}})";
    constexpr const char* kOtherTable =
        R"({"chain":{"family":"inet","table":"quintarel_copy","name":"output","handle":1,"type":"filter","hook":"output","prio":0,"policy":"accept"}})";
    auto listing = [](std::initializer_list<std::string_view> chains) {
        std::string text = R"({"nftables":[{"metainfo":{"json_schema_version":1}})";
        for (std::string_view chain : chains) {
            text += ",";
            text += chain;
        }
        return text + "]}";
    };
    struct Case {
        std::string name;
        CommandResult listing;
        bool missing;
    };
    const Case cases[] = {
        {"table in place", {0, listing({kOutput, kPostrouting})}, false},
        {"table deleted", {0, listing({})}, true},
        {"output chain gone", {0, listing({kPostrouting})}, true},
        {"only a table of that name in another family", {0, listing({kOtherTable, kPostrouting})}, true},
        {"nft failed", {1, "Error: ...\n"}, false},
        {"not a listing", {0, R"({"other":[]})"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner runner;
        runner.answer = [&](const std::vector<std::string>& argv) -> Result<CommandResult> {
            EXPECT_EQ(argv, nftListRulesetArgs());
            return c.listing;
        };
        NftablesNetworkConfig network(runner);
        EXPECT_EQ(network.broadcastCopiesMissing(), c.missing);
    }
}

// The set follows the other networks: written when the copies are made, again only when the networks
// changed, and from scratch after the copies ended.
TEST(Nftables, TheDirectedBroadcastsFollowTheOtherNetworks) {
    FakeRunner runner;
    Lines networks{"192.168.1.255"};
    std::vector<std::string> asked;
    NftablesNetworkConfig network(runner, [&](std::string_view adapter) {
        asked.emplace_back(adapter);
        return networks;
    });
    network.copyBroadcastsInto("Quintarel-LAN", "10.99.0.3");
    network.followOtherNetworks("Quintarel-LAN");
    networks = {"10.0.0.255", "192.168.1.255"};
    network.followOtherNetworks("Quintarel-LAN");
    network.followOtherNetworks("Quintarel-LAN");
    network.stopBroadcastCopies();
    network.copyBroadcastsInto("Quintarel-LAN", "10.99.0.3");
    EXPECT_EQ(asked, Lines(5, "Quintarel-LAN"));
    EXPECT_EQ(runner.commands(),
              (Lines{joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.3", Lines{"192.168.1.255"})),
                     joined(nftSetOtherBroadcastsArgs(networks)), joined(nftStopBroadcastCopiesArgs()),
                     joined(nftCopyBroadcastsArgs("Quintarel-LAN", "10.99.0.3", networks))}));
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

// The lines the logger wrote, without their date and time.
Lines logged(const ::quintarel::testing::LogCapture& logs) {
    Lines messages;
    for (const std::string& line : logs.lines()) {
        const std::size_t tag = line.find('[');
        messages.push_back(line.substr(tag, line.size() - tag - 1));
    }
    return messages;
}

// nft's first line names what failed; the lines after it repeat the command.
constexpr const char* kRefused =
    "Error: Could not process rule: Operation not permitted\nadd table inet quintarel\n^^^\n";

TEST(Nftables, FailedRunsAreLoggedWithTheirPurposeAndNftsMessage) {
    ::quintarel::testing::LogCapture logs;
    FakeRunner runner;
    runner.answer = [](const std::vector<std::string>& argv) -> Result<CommandResult> {
        if (argv[1] == "-j") {
            return CommandResult{0, kRuleset};
        }
        if (argv[1] == "insert") {
            return CommandResult{1, ""};
        }
        return CommandResult{1, kRefused};
    };
    NftablesNetworkConfig network(runner);
    network.deleteFirewallRule(FirewallRule::WgUdp);
    network.addFirewallRule(FirewallRule::WgUdp);
    network.copyBroadcastsInto("Quintarel-LAN", "10.99.0.3");
    network.stopBroadcastCopies();
    const std::string refused = "Error: Could not process rule: Operation not permitted";
    EXPECT_EQ(logged(logs),
              (Lines{"[WARN] No se pudo quitar la regla Quintarel_WG_UDP de inet quintarel input: " + refused,
                     "[WARN] No se pudo crear la tabla inet quintarel: " + refused,
                     "[WARN] No se pudo crear la cadena inet quintarel input: " + refused,
                     "[WARN] No se pudo añadir la regla Quintarel_WG_UDP a inet quintarel input: " + refused,
                     "[WARN] No se pudo añadir la regla Quintarel_WG_UDP a ip filter INPUT: exit status 1",
                     "[WARN] No se pudo añadir la regla Quintarel_WG_UDP a inet firewalld filter_INPUT: exit status 1",
                     "[WARN] No se pudo añadir la regla Quintarel_WG_UDP a ip6 filter INPUT: exit status 1",
                     "[WARN] No se pudieron activar las copias de broadcast y multicast hacia Quintarel-LAN: " +
                         refused,
                     "[WARN] No se pudieron quitar las copias de broadcast y multicast: " + refused}));
}

TEST(Nftables, AnUnreadableListingIsLoggedWhereRulesAreChangedOnly) {
    ::quintarel::testing::LogCapture logs;
    FakeRunner runner;
    runner.answer = [](const std::vector<std::string>& argv) -> Result<CommandResult> {
        if (argv[1] == "-j") {
            return fail("nft: not found");
        }
        return CommandResult{};
    };
    NftablesNetworkConfig network(runner);
    EXPECT_FALSE(network.firewallRulesMissing());
    EXPECT_TRUE(logs.lines().empty()) << "the periodic check stays quiet";
    network.deleteFirewallRule(FirewallRule::Vpn);
    network.addFirewallRule(FirewallRule::Vpn);
    EXPECT_EQ(logged(logs),
              (Lines{"[WARN] No se pudieron buscar las reglas Quintarel_VPN para quitarlas: nft: not found",
                     "[WARN] No se pudieron buscar las cadenas del firewall del sistema para la regla Quintarel_VPN: "
                     "nft: not found"}));
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
