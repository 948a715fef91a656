#include "daemon/platform/linux/nftables_network_config.h"

#include "daemon/platform/wireguard_device.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>

namespace quintarel::daemon::linux_backend {
namespace {

using Json = nlohmann::json;

// Built by appending: GCC 12 at -O3 misreads `"\"" + std::string(...)` as an overlapping copy.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// nft joins its arguments and parses them again, so only plain identifiers from a listing are used.
bool isPlainName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

bool appliesTo(FirewallRule rule, std::string_view family) {
    if (rule == FirewallRule::Vpn) {
        return family == "ip" || family == "inet";
    }
    return family == "ip" || family == "ip6" || family == "inet";
}

// The entries of kind `kind` ("chain", "rule") of a JSON listing; none when it is not one.
std::vector<Json> entries(std::string_view listingJson, std::string_view kind) {
    std::vector<Json> found;
    auto listing = Json::parse(listingJson, nullptr, false);
    if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) {
        return found;
    }
    for (auto& entry : listing["nftables"]) {
        if (entry.is_object() && entry.contains(kind) && entry[kind].is_object()) {
            found.push_back(std::move(entry[kind]));
        }
    }
    return found;
}

// Whether `listingJson` is a ruleset listing at all, an empty one included.
bool isListing(std::string_view listingJson) {
    auto listing = Json::parse(listingJson, nullptr, false);
    return listing.is_object() && listing.contains("nftables") && listing["nftables"].is_array();
}

std::string textOf(const Json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Whether a verdict that drops (drop, reject) appears anywhere in a rule's expressions.
bool canDrop(const Json& value) {
    if (value.is_object()) {
        if (value.contains("drop") || value.contains("reject")) {
            return true;
        }
        return std::any_of(value.begin(), value.end(), [](const Json& inner) { return canDrop(inner); });
    }
    if (value.is_array()) {
        return std::any_of(value.begin(), value.end(), [](const Json& inner) { return canDrop(inner); });
    }
    return false;
}

bool isOwnTable(std::string_view family, std::string_view table) {
    return family == "inet" && table == kNftTable;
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
// LLMNR.
constexpr std::string_view kChatterPorts = "{ 67, 68, 137, 138, 1900, 5353, 5355 }";
constexpr std::string_view kChatterGroups = "{ 224.0.0.251, 224.0.0.252, 239.255.255.250 }";

}  // namespace

std::vector<std::string> nftAddTableArgs() {
    return {"nft", "add", "table", "inet", std::string(kNftTable)};
}

std::vector<std::string> nftAddChainArgs() {
    // Each word is one argument; nft joins them. Without a shell, ";" needs no escaping.
    return {"nft",    "add",    "chain", "inet",     std::string(kNftTable), std::string(kNftChain),
            "{",      "type",   "filter", "hook",    "input",                "priority",
            "filter", ";",      "policy", "accept",  ";",                    "}"};
}

std::vector<std::string> nftAddRuleArgs(FirewallRule rule) {
    std::vector<std::string> args{"nft", "add", "rule", "inet", std::string(kNftTable), std::string(kNftChain)};
    if (rule == FirewallRule::Vpn) {
        args.insert(args.end(), {"ip", "daddr", roomDestinations()});
    } else {
        args.insert(args.end(), {"udp", "dport", "51820"});
    }
    args.insert(args.end(), {"accept", "comment", quoted(ruleName(rule))});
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

std::vector<std::string> nftCopyBroadcastsArgs(std::string_view adapter, std::string_view ip) {
    const std::string table(kNftCopyTable);
    const std::string device = quoted(adapter);
    std::string leaving = "{ ";
    leaving += device;
    leaving += ", \"lo\" }";
    std::vector<std::string> args{"nft"};
    // Adding the table first makes the deletion succeed whether or not it was there.
    append(args, {"add", "table", "ip", table, ";", "delete", "table", "ip", table, ";", "add", "table", "ip", table,
                  ";"});
    append(args, {"add", "chain", "ip", table, "output", "{", "type", "filter", "hook", "output", "priority",
                  "filter", ";", "policy", "accept", ";", "}", ";"});
    append(args, {"add", "rule", "ip", table, "output", "oifname", "!=", leaving, "ip", "daddr", "255.255.255.255",
                  "udp", "dport", "!=", std::string(kChatterPorts), "dup", "to", copyGateway(ip), "device", device,
                  ";"});
    append(args, {"add", "rule", "ip", table, "output", "oifname", "!=", leaving, "ip", "daddr", "224.0.0.0/4",
                  "ip", "daddr", "!=", std::string(kChatterGroups), "ip", "ttl", "!=", "0", "udp", "dport", "!=",
                  std::string(kChatterPorts), "dup", "to", copyGateway(ip), "device", device, ";"});
    append(args, {"add", "chain", "ip", table, "postrouting", "{", "type", "filter", "hook", "postrouting",
                  "priority", "filter", ";", "policy", "accept", ";", "}", ";"});
    append(args, {"add", "rule", "ip", table, "postrouting", "oifname", device, "ip", "saddr", "!=", std::string(ip),
                  "ip", "daddr", "{ 224.0.0.0/4, 255.255.255.255 }", "ip", "saddr", "set", std::string(ip)});
    return args;
}

std::vector<std::string> nftStopBroadcastCopiesArgs() {
    const std::string table(kNftCopyTable);
    return {"nft", "add", "table", "ip", table, ";", "delete", "table", "ip", table};
}

std::vector<NftRuleRef> namedRules(std::string_view rulesetJson, FirewallRule rule) {
    std::vector<NftRuleRef> rules;
    for (const Json& found : entries(rulesetJson, "rule")) {
        NftChainRef chain{textOf(found, "family"), textOf(found, "table"), textOf(found, "chain")};
        if (textOf(found, "comment") == ruleName(rule) && found.contains("handle") &&
            found["handle"].is_number_unsigned() && isPlainName(chain.family) && isPlainName(chain.table) &&
            isPlainName(chain.chain)) {
            rules.push_back(NftRuleRef{std::move(chain), found["handle"].get<std::uint64_t>()});
        }
    }
    return rules;
}

std::vector<NftChainRef> droppingInputChains(std::string_view rulesetJson, FirewallRule rule) {
    std::set<std::pair<std::string, std::string>> tablesThatDrop;
    for (const Json& found : entries(rulesetJson, "rule")) {
        if (found.contains("expr") && canDrop(found["expr"])) {
            tablesThatDrop.emplace(textOf(found, "family"), textOf(found, "table"));
        }
    }
    std::vector<NftChainRef> chains;
    for (const Json& found : entries(rulesetJson, "chain")) {
        NftChainRef chain{textOf(found, "family"), textOf(found, "table"), textOf(found, "name")};
        if (textOf(found, "hook") != "input" || textOf(found, "type") != "filter" ||
            !appliesTo(rule, chain.family) || isOwnTable(chain.family, chain.table) ||
            !isPlainName(chain.table) || !isPlainName(chain.chain)) {
            continue;
        }
        if (textOf(found, "policy") == "drop" || tablesThatDrop.contains({chain.family, chain.table})) {
            chains.push_back(std::move(chain));
        }
    }
    return chains;
}

bool ruleInPlace(std::string_view rulesetJson, FirewallRule rule) {
    const std::vector<NftRuleRef> rules = namedRules(rulesetJson, rule);
    auto inChain = [&](const NftChainRef& chain) {
        return std::ranges::any_of(rules, [&](const NftRuleRef& found) { return found.chain == chain; });
    };
    const bool own = std::ranges::any_of(
        rules, [](const NftRuleRef& found) { return isOwnTable(found.chain.family, found.chain.table); });
    return own && std::ranges::all_of(droppingInputChains(rulesetJson, rule), inChain);
}

NftablesNetworkConfig::NftablesNetworkConfig(CommandRunner& runner) : runner_(runner) {}

std::string NftablesNetworkConfig::listRuleset() {
    auto listing = runner_.run(nftListRulesetArgs());
    if (!listing || listing->exitStatus != 0) {
        return {};
    }
    return listing->output;
}

void NftablesNetworkConfig::deleteFirewallRule(FirewallRule rule) {
    for (const NftRuleRef& found : namedRules(listRuleset(), rule)) {
        (void)runner_.run(nftDeleteRuleArgs(found));
    }
}

void NftablesNetworkConfig::addFirewallRule(FirewallRule rule) {
    // Adding a table or chain that exists changes nothing.
    (void)runner_.run(nftAddTableArgs());
    (void)runner_.run(nftAddChainArgs());
    (void)runner_.run(nftAddRuleArgs(rule));
    for (const NftChainRef& chain : droppingInputChains(listRuleset(), rule)) {
        (void)runner_.run(nftInsertRuleArgs(chain, rule));
    }
}

bool NftablesNetworkConfig::firewallRulesMissing() {
    const std::string listing = listRuleset();
    if (!isListing(listing)) {
        // Nothing known: putting the rules back would only add copies, the old ones not being found.
        return false;
    }
    return !ruleInPlace(listing, FirewallRule::Vpn) || !ruleInPlace(listing, FirewallRule::WgUdp);
}

std::expected<void, CommandFailure> NftablesNetworkConfig::setAdapterAddress(std::string_view adapter,
                                                                           std::string_view ip) {
    auto result = runner_.run(ipSetAddressArgs(adapter, ip));
    if (!result) {
        return std::unexpected(CommandFailure{result.error(), {}});
    }
    if (result->exitStatus != 0) {
        return std::unexpected(CommandFailure{describeExit(result->exitStatus), result->output});
    }
    return {};
}

void NftablesNetworkConfig::copyBroadcastsInto(std::string_view adapter, std::string_view ip) {
    (void)runner_.run(nftCopyBroadcastsArgs(adapter, ip));
}

void NftablesNetworkConfig::stopBroadcastCopies() {
    (void)runner_.run(nftStopBroadcastCopiesArgs());
}

}  // namespace quintarel::daemon::linux_backend
