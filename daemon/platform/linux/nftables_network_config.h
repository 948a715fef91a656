#pragma once

#include "daemon/platform/linux/process.h"
#include "daemon/platform/network_config.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The rules live in a table of their own, "inet quintarel", in an input chain that accepts by default;
// each rule carries its name as its comment, which is how it is found again.
//
// An accept in one base chain does not stop another base chain on the same hook from dropping the
// packet. So on a host whose own firewall can drop input (an nftables chain with a drop policy, the
// tables that iptables-nft makes for ufw, firewalld's table), a copy of each rule, with the same
// comment, also goes at the top of every such input chain; the copy of the room's rule only admits
// what arrives on the adapter, so that nobody on another network reaches this computer by naming a
// room address.
inline constexpr std::string_view kNftTable = "quintarel";
inline constexpr std::string_view kNftChain = "input";

// The broadcast copies live in a table of their own, "ip quintarel_copy" (nftables duplicates in the ip
// family only), replaced and deleted whole:
//  - output hook: a UDP datagram of this computer to 255.255.255.255 or to a multicast group that
//    leaves by another interface than the adapter (or loopback) is duplicated onto the adapter; the
//    system's chatter (DHCP, NetBIOS, mDNS, LLMNR, SSDP) and host-only multicast (TTL 0) are not.
//    The copy is routed through the adapter towards another room address, never a broadcast route,
//    so the kernel does not loop it back to this computer; it does not pass the duplicating rule
//    again (the kernel marks duplicates), and what leaves by the adapter is never duplicated.
//  - postrouting hook: a broadcast or multicast packet that leaves by the adapter with another source
//    than the virtual IP gets the virtual IP as its source (checksums updated), since the other
//    members take only packets from a member's own address.
inline constexpr std::string_view kNftCopyTable = "quintarel_copy";

// A chain or rule of the ruleset, as the JSON listing names it.
struct NftChainRef {
    std::string family;
    std::string table;
    std::string chain;
    friend bool operator==(const NftChainRef&, const NftChainRef&) = default;
};

struct NftRuleRef {
    NftChainRef chain;
    std::uint64_t handle = 0;
    friend bool operator==(const NftRuleRef&, const NftRuleRef&) = default;
};

// Argument lists of the commands, program name first.
std::vector<std::string> nftAddTableArgs();
std::vector<std::string> nftAddChainArgs();
std::vector<std::string> nftAddRuleArgs(FirewallRule rule);
std::vector<std::string> nftInsertRuleArgs(const NftChainRef& chain, FirewallRule rule);
std::vector<std::string> nftListRulesetArgs();
std::vector<std::string> nftDeleteRuleArgs(const NftRuleRef& rule);
std::vector<std::string> ipSetAddressArgs(std::string_view adapter, std::string_view ip);
// One transaction that replaces the copy table; `ip` is a checked virtual IP.
std::vector<std::string> nftCopyBroadcastsArgs(std::string_view adapter, std::string_view ip);
// One transaction that removes the copy table, and succeeds when there is none.
std::vector<std::string> nftStopBroadcastCopiesArgs();

// Every rule named `rule` in the JSON listing of the ruleset, in whatever table it is.
std::vector<NftRuleRef> namedRules(std::string_view rulesetJson, FirewallRule rule);

// The input chains of other tables that can drop what `rule` must let in: filter chains on the input
// hook of a family the rule applies to, whose policy is drop or whose table holds a drop or reject.
std::vector<NftChainRef> droppingInputChains(std::string_view rulesetJson, FirewallRule rule);

// Whether `rule` is in the listing everywhere addFirewallRule puts it: in the own table and in every
// input chain that can drop what it must let in.
bool ruleInPlace(std::string_view rulesetJson, FirewallRule rule);

// Firewall rules with nftables, the address with iproute2.
class NftablesNetworkConfig final : public NetworkConfig {
public:
    explicit NftablesNetworkConfig(CommandRunner& runner);

    void deleteFirewallRule(FirewallRule rule) override;
    void addFirewallRule(FirewallRule rule) override;
    bool firewallRulesMissing() override;
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override;
    void copyBroadcastsInto(std::string_view adapter, std::string_view ip) override;
    void stopBroadcastCopies() override;

private:
    std::string listRuleset();

    CommandRunner& runner_;
};

}  // namespace quintarel::daemon::linux_backend
