#pragma once

#include "daemon/platform/linux/nft_commands.h"

#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// Readings of the ruleset as `nft -j -a list ruleset` gives it (nftListRulesetArgs). Text that is not
// such a listing holds no rule and no chain.

// Whether `rulesetJson` is a ruleset listing at all, an empty one included.
bool isRulesetListing(std::string_view rulesetJson);

// Every rule named `rule` in the JSON listing of the ruleset, in whatever table it is.
std::vector<NftRuleRef> namedRules(std::string_view rulesetJson, FirewallRule rule);

// The input chains of other tables that can drop what `rule` must let in: filter chains on the input
// hook of a family the rule applies to, whose policy is drop or whose table holds a drop or reject.
std::vector<NftChainRef> droppingInputChains(std::string_view rulesetJson, FirewallRule rule);

// Whether `rule` is in the listing everywhere addFirewallRule puts it: in each of its chains of the own
// table and in every input chain that can drop what it must let in.
bool ruleInPlace(std::string_view rulesetJson, FirewallRule rule);

// Whether the copy table is in the listing with both of its chains, output and postrouting.
bool copyTableInPlace(std::string_view rulesetJson);

}  // namespace quintarel::daemon::linux_backend
