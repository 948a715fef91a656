#include "daemon/platform/linux/nftables_network_config.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quintarel::daemon::linux_backend {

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
        args.insert(args.end(), {"ip", "daddr", std::string(kVirtualLan)});
    } else {
        args.insert(args.end(), {"udp", "dport", "51820"});
    }
    args.insert(args.end(), {"accept", "comment", "\"" + std::string(ruleName(rule)) + "\""});
    return args;
}

std::vector<std::string> nftListChainArgs() {
    return {"nft", "-j", "-a", "list", "chain", "inet", std::string(kNftTable), std::string(kNftChain)};
}

std::vector<std::string> nftDeleteRuleArgs(std::uint64_t handle) {
    return {"nft",    "delete", "rule", "inet", std::string(kNftTable), std::string(kNftChain),
            "handle", std::to_string(handle)};
}

std::vector<std::string> ipSetAddressArgs(std::string_view adapter, std::string_view ip) {
    return {"ip", "address", "replace", std::string(ip) + "/24", "dev", std::string(adapter)};
}

std::vector<std::uint64_t> ruleHandles(std::string_view chainJson, FirewallRule rule) {
    std::vector<std::uint64_t> handles;
    auto listing = nlohmann::json::parse(chainJson, nullptr, false);
    if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) {
        return handles;
    }
    for (const auto& entry : listing["nftables"]) {
        if (!entry.is_object() || !entry.contains("rule")) {
            continue;
        }
        const auto& found = entry["rule"];
        if (found.value("comment", std::string()) == ruleName(rule) && found.contains("handle") &&
            found["handle"].is_number_unsigned()) {
            handles.push_back(found["handle"].get<std::uint64_t>());
        }
    }
    return handles;
}

NftablesNetworkConfig::NftablesNetworkConfig(CommandRunner& runner) : runner_(runner) {}

void NftablesNetworkConfig::deleteFirewallRule(FirewallRule rule) {
    // No table yet means no rule: the listing fails and nothing is deleted.
    auto listing = runner_.run(nftListChainArgs());
    if (!listing || listing->exitStatus != 0) {
        return;
    }
    for (std::uint64_t handle : ruleHandles(listing->output, rule)) {
        (void)runner_.run(nftDeleteRuleArgs(handle));
    }
}

void NftablesNetworkConfig::addFirewallRule(FirewallRule rule) {
    // Adding a table or chain that exists changes nothing.
    (void)runner_.run(nftAddTableArgs());
    (void)runner_.run(nftAddChainArgs());
    (void)runner_.run(nftAddRuleArgs(rule));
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

}  // namespace quintarel::daemon::linux_backend
