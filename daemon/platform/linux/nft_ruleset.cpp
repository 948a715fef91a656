/*
 * Answers questions about nftables from the text of a JSON listing; it runs no command and keeps
 * no state. Each question parses the text anew and picks out its chain or rule objects.
 * ruleInPlace combines the other two searches, so what it expects in foreign tables is exactly
 * what droppingInputChains finds. Text that is no listing yields empty lists, so callers that must
 * tell it from an empty ruleset ask isRulesetListing first.
 */
#include "daemon/platform/linux/nft_ruleset.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace quintarel::daemon::linux_backend {
namespace {

using Json = nlohmann::json;

// nft joins its arguments and parses them again, so only plain identifiers from a listing are used.
bool isPlainName(std::string_view name) {
    // An empty name fails too, which is how a field that textOf did not find gets rejected.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// The room's destinations are IPv4, so an ip6 chain never sees them; the other rule matches only a
// UDP port, which either IP version can carry.
bool appliesTo(FirewallRule rule, std::string_view family) {
    if (rule == FirewallRule::Vpn) {
        return family == "ip" || family == "inet";
    }
    return family == "ip" || family == "ip6" || family == "inet";
}

// The parsed listing; a discarded value when the text is not one.
Json parsedListing(std::string_view rulesetJson) {
    // The false turns exceptions off: malformed text gives a discarded value, which then fails
    // is_object.
    Json listing = Json::parse(rulesetJson, nullptr, false);
    if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) {
        return Json(Json::value_t::discarded);
    }
    return listing;
}

// The entries of kind `kind` ("chain", "rule") of a JSON listing; none when it is not one.
std::vector<Json> entries(std::string_view rulesetJson, std::string_view kind) {
    std::vector<Json> found;
    Json listing = parsedListing(rulesetJson);
    if (listing.is_discarded()) {
        return found;
    }
    for (auto& entry : listing["nftables"]) {
        if (entry.is_object() && entry.contains(kind) && entry[kind].is_object()) {
            // Moving empties only the local parse, which ends with this call.
            found.push_back(std::move(entry[kind]));
        }
    }
    return found;
}

std::string textOf(const Json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Whether a verdict that drops (drop, reject) appears anywhere in a rule's expressions.
bool canDrop(const Json& value) {
    // A verdict is a key, as in {"drop": null}, so keys are tested and then the values searched at
    // every depth, for instance inside a verdict map. A plain string "drop" does not count.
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

}  // namespace

bool isRulesetListing(std::string_view rulesetJson) {
    return !parsedListing(rulesetJson).is_discarded();
}

std::vector<NftRuleRef> namedRules(std::string_view rulesetJson, FirewallRule rule) {
    std::vector<NftRuleRef> rules;
    for (const Json& found : entries(rulesetJson, "rule")) {
        NftChainRef chain{textOf(found, "family"), textOf(found, "table"), textOf(found, "chain")};
        // The handle is required because deletion names a rule by it; several rules with the same
        // comment in one chain each give an entry.
        if (textOf(found, "comment") == ruleName(rule) && found.contains("handle") &&
            found["handle"].is_number_unsigned() && isPlainName(chain.family) && isPlainName(chain.table) &&
            isPlainName(chain.chain)) {
            rules.push_back(NftRuleRef{std::move(chain), found["handle"].get<std::uint64_t>()});
        }
    }
    return rules;
}

std::vector<NftChainRef> droppingInputChains(std::string_view rulesetJson, FirewallRule rule) {
    // Drops are gathered per table, because an input chain may jump to another chain, but only
    // within its own table. One drop anywhere in "ip filter" thus marks all input chains of that
    // table.
    std::set<std::pair<std::string, std::string>> tablesThatDrop;
    for (const Json& found : entries(rulesetJson, "rule")) {
        if (found.contains("expr") && canDrop(found["expr"])) {
            tablesThatDrop.emplace(textOf(found, "family"), textOf(found, "table"));
        }
    }
    std::vector<NftChainRef> chains;
    for (const Json& found : entries(rulesetJson, "chain")) {
        NftChainRef chain{textOf(found, "family"), textOf(found, "table"), textOf(found, "name")};
        // Chain entries carry their own name under "name", where rule entries use "chain". A chain
        // without a hook reads as "" here and is left out.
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
    const bool own = std::ranges::all_of(nftOwnChains(rule), [&](std::string_view chain) {
        return inChain(NftChainRef{"inet", std::string(kNftTable), std::string(chain)});
    });
    // With no dropping chain elsewhere, all_of over the empty list is true and the own table alone
    // decides.
    return own && std::ranges::all_of(droppingInputChains(rulesetJson, rule), inChain);
}

bool copyTableInPlace(std::string_view rulesetJson) {
    const std::vector<Json> chains = entries(rulesetJson, "chain");
    auto present = [&](std::string_view hook) {
        return std::ranges::any_of(chains, [&](const Json& found) {
            return textOf(found, "family") == "ip" && textOf(found, "table") == kNftCopyTable &&
                   textOf(found, "name") == hook && textOf(found, "hook") == hook;
        });
    };
    return present("output") && present("postrouting");
}

}  // namespace quintarel::daemon::linux_backend
