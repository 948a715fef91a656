#pragma once

#include "daemon/platform/firewall_rule.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The argument lists of the nft runs that set the firewall rules and the broadcast copies, and of the
// ip run that sets the adapter's address.
//
// The rules live in a table of their own, "inet quintarel", in chains named after their hooks that
// accept by default; each rule carries its name as its comment, which is how it is found again.
//
// The room's rule admits the room's addresses (10.99.0.0/24, 224.0.0.0/4, 255.255.255.255) and drops
// everything else that arrives on the adapter: in the input chain any other IPv4 destination and all
// IPv6, in the forward chain all of it. A drop in any base chain is final, so this holds whatever the
// host's own firewall accepts. Of the room's addresses only the virtual IP and 10.99.0.255 are this
// computer's own; a packet for any other is routed on, and the forward chain drops it. The drops count
// what they stop.
//
// An accept in one base chain does not stop another base chain on the same hook from dropping the
// packet. So on a host whose own firewall can drop input (an nftables chain with a drop policy, the
// tables that iptables-nft makes for ufw, firewalld's table), a copy of each rule, with the same
// comment, also goes at the top of every such input chain; the copy of the room's rule only admits
// what arrives on the adapter, so that nobody on another network reaches this computer by naming a
// room address.
inline constexpr std::string_view kNftTable = "quintarel";
inline constexpr std::string_view kNftInputChain = "input";
inline constexpr std::string_view kNftForwardChain = "forward";

// The broadcast copies live in a table of their own, "ip quintarel_copy" (nftables duplicates in the ip
// family only), replaced and deleted whole:
//  - output hook: a UDP datagram of this computer to 255.255.255.255 or to a multicast group that
//    leaves by another interface than the adapter (or loopback) is duplicated onto the adapter; the
//    system's chatter (DHCP, NetBIOS, mDNS, LLMNR, SSDP) and host-only multicast (TTL 0) are not.
//    The copy is routed through the adapter towards another room address, never a broadcast route,
//    so the kernel does not loop it back to this computer; it does not pass the duplicating rule
//    again (the kernel marks duplicates), and what leaves by the adapter is never duplicated.
//    A UDP datagram to the broadcast address of one of this computer's other networks (the set
//    "other_broadcasts", 192.168.1.255 and the like) is duplicated onto the adapter the same way, with
//    the same ports left out.
//  - postrouting hook: such a directed broadcast that leaves by the adapter becomes a broadcast of the
//    room (10.99.0.255) from the virtual IP, the address every member takes as the room's broadcast;
//    a broadcast or multicast packet that leaves by the adapter with another source than the virtual
//    IP gets the virtual IP as its source (checksums updated), since the other members take only
//    packets from a member's own address.
inline constexpr std::string_view kNftCopyTable = "quintarel_copy";
inline constexpr std::string_view kNftOtherBroadcastsSet = "other_broadcasts";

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

// The chains of the own table that hold `rule`: the input chain, and for the room's rule the forward
// chain too.
std::span<const std::string_view> nftOwnChains(FirewallRule rule);

// Argument lists of the commands, program name first.
std::vector<std::string> nftAddTableArgs();
// The own table's chain on `hook`, named after it.
std::vector<std::string> nftAddChainArgs(std::string_view hook);
// One transaction that adds every rule of `rule` to the own table.
std::vector<std::string> nftAddRuleArgs(FirewallRule rule);
std::vector<std::string> nftInsertRuleArgs(const NftChainRef& chain, FirewallRule rule);
std::vector<std::string> nftListRulesetArgs();
std::vector<std::string> nftDeleteRuleArgs(const NftRuleRef& rule);
std::vector<std::string> ipSetAddressArgs(std::string_view adapter, std::string_view ip);
// One transaction that replaces the copy table; `ip` is a checked virtual IP, `otherBroadcasts` the
// dotted broadcast addresses of the other networks.
std::vector<std::string> nftCopyBroadcastsArgs(std::string_view adapter, std::string_view ip,
                                               std::span<const std::string> otherBroadcasts);
// One transaction that replaces the copy table's set of other networks' broadcast addresses.
std::vector<std::string> nftSetOtherBroadcastsArgs(std::span<const std::string> otherBroadcasts);
// One transaction that removes the copy table, and succeeds when there is none.
std::vector<std::string> nftStopBroadcastCopiesArgs();

}  // namespace quintarel::daemon::linux_backend
