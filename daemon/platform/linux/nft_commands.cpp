#include "daemon/platform/linux/nft_commands.h"

#include "daemon/platform/wireguard_device.h"

#include <initializer_list>

namespace quintarel::daemon::linux_backend {
namespace {

// Built by appending: GCC 12 at -O3 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// The room's addresses, and the broadcasts and multicast that members send into it.
constexpr std::string_view kRoomDestinations[] = {kVirtualLan, "224.0.0.0/4", "255.255.255.255"};

std::string roomDestinations() {
    std::string set;
    for (std::string_view destination : kRoomDestinations) {
        set += set.empty() ? "{ " : ", ";
        set += destination;
    }
    set += " }";
    return set;
}

void append(std::vector<std::string>& args, std::initializer_list<std::string> words) {
    args.insert(args.end(), words);
}

// The room address the copies are routed towards: any but this computer's own, whose route is local.
std::string copyGateway(std::string_view ip) {
    std::string_view prefix = kVirtualLanBroadcast.substr(0, kVirtualLanBroadcast.rfind('.') + 1);
    std::string first = std::string(prefix) + "1";
    return ip == first ? std::string(prefix) + "2" : first;
}

// Ports and groups of the system's own chatter: DHCP, NetBIOS name and datagram services, SSDP, mDNS,
// LLMNR; and the local network control block (mDNS, LLMNR, routers' own protocols), which no router
// carries, as the groups mirrored on the adapter leave it out.
constexpr std::string_view kChatterPorts = "{ 67, 68, 137, 138, 1900, 5353, 5355 }";
constexpr std::string_view kChatterGroups = "{ 224.0.0.0/24, 239.255.255.250 }";

// The set's elements, as a command's last word: "{ 192.168.1.255, 10.0.0.255 }".
std::string elementList(std::span<const std::string> addresses) {
    std::string list;
    for (const std::string& address : addresses) {
        list += list.empty() ? "{ " : ", ";
        list += address;
    }
    return list + " }";
}

// Adds the addresses to the set, or nothing when there are none: nft refuses an empty element list.
void appendElements(std::vector<std::string>& args, std::span<const std::string> addresses) {
    if (!addresses.empty()) {
        append(args, {";", "add", "element", "ip", std::string(kNftCopyTable), std::string(kNftOtherBroadcastsSet),
                      elementList(addresses)});
    }
}

}  // namespace

std::span<const std::string_view> nftOwnChains(FirewallRule rule) {
    static constexpr std::string_view kRoomChains[] = {kNftInputChain, kNftForwardChain};
    static constexpr std::string_view kPortChains[] = {kNftInputChain};
    if (rule == FirewallRule::Vpn) {
        return kRoomChains;
    }
    return kPortChains;
}

std::vector<std::string> nftAddTableArgs() {
    return {"nft", "add", "table", "inet", std::string(kNftTable)};
}

std::vector<std::string> nftAddChainArgs(std::string_view hook) {
    // Each word is one argument; nft joins them. Without a shell, ";" needs no escaping.
    return {"nft",    "add",    "chain", "inet",    std::string(kNftTable), std::string(hook),
            "{",      "type",   "filter", "hook",   std::string(hook),      "priority",
            "filter", ";",      "policy", "accept", ";",                    "}"};
}

std::vector<std::string> nftAddRuleArgs(FirewallRule rule) {
    std::vector<std::string> args{"nft"};
    auto add = [&](std::string_view chain, std::initializer_list<std::string> match) {
        if (args.size() > 1) {
            args.emplace_back(";");
        }
        append(args, {"add", "rule", "inet", std::string(kNftTable), std::string(chain)});
        append(args, match);
        append(args, {"comment", quoted(ruleName(rule))});
    };
    if (rule == FirewallRule::WgUdp) {
        add(kNftInputChain, {"udp", "dport", "51820", "accept"});
        return args;
    }
    const std::string adapter = quoted(kAdapterName);
    add(kNftInputChain, {"ip", "daddr", roomDestinations(), "accept"});
    add(kNftInputChain, {"iifname", adapter, "ip", "daddr", "!=", roomDestinations(), "counter", "drop"});
    // A member's allowed IP is an IPv4 address of the room: no IPv6 from the adapter is a member's.
    add(kNftInputChain, {"iifname", adapter, "meta", "nfproto", "ipv6", "counter", "drop"});
    add(kNftForwardChain, {"iifname", adapter, "counter", "drop"});
    return args;
}

std::vector<std::string> nftInsertRuleArgs(const NftChainRef& chain, FirewallRule rule) {
    std::vector<std::string> args{"nft"};
    const std::vector<std::string> insert{"insert", "rule", chain.family, chain.table, chain.chain};
    if (rule == FirewallRule::WgUdp) {
        args.insert(args.end(), insert.begin(), insert.end());
        append(args, {"udp", "dport", "51820", "accept", "comment", quoted(ruleName(rule))});
        return args;
    }
    // One rule per destination, in one transaction: iptables-nft, whose "ip filter" chains ufw fills,
    // reads an address prefix but not a set, and would list and save a rule with a set as one that
    // accepts everything arriving on the adapter.
    for (std::string_view destination : kRoomDestinations) {
        if (args.size() > 1) {
            args.emplace_back(";");
        }
        args.insert(args.end(), insert.begin(), insert.end());
        append(args, {"iifname", quoted(kAdapterName), "ip", "daddr", std::string(destination), "accept", "comment",
                      quoted(ruleName(rule))});
    }
    return args;
}

std::vector<std::string> nftListRulesetArgs() {
    return {"nft", "-j", "-a", "list", "ruleset"};
}

std::vector<std::string> nftDeleteRuleArgs(const NftRuleRef& rule) {
    return {"nft",          "delete", "rule", rule.chain.family, rule.chain.table, rule.chain.chain,
            "handle",       std::to_string(rule.handle)};
}

std::vector<std::string> ipSetAddressArgs(std::string_view adapter, std::string_view ip) {
    return {"ip", "address", "replace", std::string(ip) + "/24", "broadcast", "+", "dev", std::string(adapter)};
}

std::vector<std::string> nftCopyBroadcastsArgs(std::string_view adapter, std::string_view ip,
                                               std::span<const std::string> otherBroadcasts) {
    const std::string table(kNftCopyTable);
    const std::string device = quoted(adapter);
    std::string leaving = "{ ";
    leaving += device;
    leaving += ", \"lo\" }";
    std::vector<std::string> args{"nft"};
    // Adding the table first makes the deletion succeed whether or not it was there.
    append(args, {"add", "table", "ip", table, ";", "delete", "table", "ip", table, ";", "add", "table", "ip", table,
                  ";"});
    const std::string others = "@" + std::string(kNftOtherBroadcastsSet);
    append(args, {"add", "set", "ip", table, std::string(kNftOtherBroadcastsSet), "{", "type", "ipv4_addr", ";", "}"});
    appendElements(args, otherBroadcasts);
    args.emplace_back(";");
    append(args, {"add", "chain", "ip", table, "output", "{", "type", "filter", "hook", "output", "priority",
                  "filter", ";", "policy", "accept", ";", "}", ";"});
    append(args, {"add", "rule", "ip", table, "output", "oifname", "!=", leaving, "ip", "daddr", "255.255.255.255",
                  "udp", "dport", "!=", std::string(kChatterPorts), "dup", "to", copyGateway(ip), "device", device,
                  ";"});
    append(args, {"add", "rule", "ip", table, "output", "oifname", "!=", leaving, "ip", "daddr", "224.0.0.0/4",
                  "ip", "daddr", "!=", std::string(kChatterGroups), "ip", "ttl", "!=", "0", "udp", "dport", "!=",
                  std::string(kChatterPorts), "dup", "to", copyGateway(ip), "device", device, ";"});
    append(args, {"add", "rule", "ip", table, "output", "oifname", "!=", leaving, "ip", "daddr", others, "udp",
                  "dport", "!=", std::string(kChatterPorts), "dup", "to", copyGateway(ip), "device", device, ";"});
    append(args, {"add", "chain", "ip", table, "postrouting", "{", "type", "filter", "hook", "postrouting",
                  "priority", "filter", ";", "policy", "accept", ";", "}", ";"});
    append(args, {"add", "rule", "ip", table, "postrouting", "oifname", device, "ip", "daddr", others, "ip", "daddr",
                  "set", std::string(kVirtualLanBroadcast), "ip", "saddr", "set", std::string(ip), ";"});
    append(args, {"add", "rule", "ip", table, "postrouting", "oifname", device, "ip", "saddr", "!=", std::string(ip),
                  "ip", "daddr", "{ 224.0.0.0/4, 255.255.255.255 }", "ip", "saddr", "set", std::string(ip)});
    return args;
}

std::vector<std::string> nftSetOtherBroadcastsArgs(std::span<const std::string> otherBroadcasts) {
    std::vector<std::string> args{"nft", "flush", "set", "ip", std::string(kNftCopyTable),
                                  std::string(kNftOtherBroadcastsSet)};
    appendElements(args, otherBroadcasts);
    return args;
}

std::vector<std::string> nftStopBroadcastCopiesArgs() {
    const std::string table(kNftCopyTable);
    return {"nft", "add", "table", "ip", table, ";", "delete", "table", "ip", table};
}

}  // namespace quintarel::daemon::linux_backend
