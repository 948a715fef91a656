#include "daemon/platform/linux/nftables_network_config.h"

#include "common/logger.h"
#include "common/text.h"
#include "daemon/platform/linux/nft_commands.h"
#include "daemon/platform/linux/nft_ruleset.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <net/if.h>

#include <fstream>
#include <iterator>

namespace quintarel::daemon::linux_backend {
namespace {

// What a failed run says: nft's first line ("Error: ..."; the lines after it repeat the command), the
// exit status when it wrote nothing, or why it could not start. Empty for a run that succeeded.
std::string failureOf(const Result<CommandResult>& run) {
    if (!run) {
        return run.error();
    }
    if (run->exitStatus == 0) {
        return {};
    }
    const std::string message = trimmed(std::string_view(run->output).substr(0, run->output.find('\n')));
    return message.empty() ? describeExit(run->exitStatus) : escapedForLog(message);
}

void warn(std::string_view purpose, std::string_view failure) {
    logf("[WARN] {}: {}", purpose, failure);
}

std::string chainName(const NftChainRef& chain) {
    return fmt::format("{} {} {}", chain.family, chain.table, chain.chain);
}

}  // namespace

NftablesNetworkConfig::NftablesNetworkConfig(CommandRunner& runner, BroadcastLister listBroadcasts)
    : runner_(runner), listBroadcasts_(std::move(listBroadcasts)) {}

Result<std::string> NftablesNetworkConfig::listRuleset() {
    auto listing = runner_.run(nftListRulesetArgs());
    if (std::string failure = failureOf(listing); !failure.empty()) {
        return fail(std::move(failure));
    }
    return std::move(listing->output);
}

void NftablesNetworkConfig::runLogged(const std::vector<std::string>& args, std::string_view purpose) {
    if (const std::string failure = failureOf(runner_.run(args)); !failure.empty()) {
        warn(purpose, failure);
    }
}

void NftablesNetworkConfig::deleteFirewallRule(FirewallRule rule) {
    const Result<std::string> listing = listRuleset();
    if (!listing) {
        warn(fmt::format("No se pudieron buscar las reglas {} para quitarlas", ruleName(rule)), listing.error());
        return;
    }
    for (const NftRuleRef& found : namedRules(*listing, rule)) {
        runLogged(nftDeleteRuleArgs(found),
                  fmt::format("No se pudo quitar la regla {} de {}", ruleName(rule), chainName(found.chain)));
    }
}

void NftablesNetworkConfig::addFirewallRule(FirewallRule rule) {
    // Adding a table or chain that exists changes nothing.
    runLogged(nftAddTableArgs(), fmt::format("No se pudo crear la tabla inet {}", kNftTable));
    for (std::string_view chain : nftOwnChains(rule)) {
        runLogged(nftAddChainArgs(chain), fmt::format("No se pudo crear la cadena inet {} {}", kNftTable, chain));
    }
    runLogged(nftAddRuleArgs(rule), fmt::format("No se pudo añadir la regla {} a inet {} {}", ruleName(rule), kNftTable,
                                                fmt::join(nftOwnChains(rule), ", ")));
    const Result<std::string> listing = listRuleset();
    if (!listing) {
        warn(fmt::format("No se pudieron buscar las cadenas del firewall del sistema para la regla {}", ruleName(rule)),
             listing.error());
        return;
    }
    for (const NftChainRef& chain : droppingInputChains(*listing, rule)) {
        runLogged(nftInsertRuleArgs(chain, rule),
                  fmt::format("No se pudo añadir la regla {} a {}", ruleName(rule), chainName(chain)));
    }
}

bool NftablesNetworkConfig::firewallRulesMissing() {
    // Not logged: the check runs every few seconds, and a listing that cannot be read changes nothing.
    const Result<std::string> listing = listRuleset();
    if (!listing || !isRulesetListing(*listing)) {
        // Nothing known: putting the rules back would only add copies, the old ones not being found.
        return false;
    }
    return !ruleInPlace(*listing, FirewallRule::Vpn) || !ruleInPlace(*listing, FirewallRule::WgUdp);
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
    otherBroadcasts_ = listBroadcasts_(adapter);
    runLogged(nftCopyBroadcastsArgs(adapter, ip, otherBroadcasts_),
              fmt::format("No se pudieron activar las copias de broadcast y multicast hacia {}", adapter));
    followGroups(adapter);
}

void NftablesNetworkConfig::followGroups(std::string_view adapter) {
    std::ifstream file("/proc/net/igmp");
    const std::string listing{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    groups_.follow(groupsJoinedElsewhere(listing, adapter), ::if_nametoindex(std::string(adapter).c_str()));
}

void NftablesNetworkConfig::stopBroadcastCopies() {
    runLogged(nftStopBroadcastCopiesArgs(), "No se pudieron quitar las copias de broadcast y multicast");
    otherBroadcasts_.clear();
    groups_.stop();
}

void NftablesNetworkConfig::followOtherNetworks(std::string_view adapter) {
    std::vector<std::string> now = listBroadcasts_(adapter);
    if (now == otherBroadcasts_) {
        return;
    }
    runLogged(nftSetOtherBroadcastsArgs(now),
              fmt::format("No se pudieron poner al día las redes cuyos broadcasts se copian hacia {}", adapter));
    otherBroadcasts_ = std::move(now);
}

bool NftablesNetworkConfig::broadcastCopiesMissing() {
    // Quiet and cautious like firewallRulesMissing: an unreadable listing says nothing is missing.
    const Result<std::string> listing = listRuleset();
    return listing && isRulesetListing(*listing) && !copyTableInPlace(*listing);
}

}  // namespace quintarel::daemon::linux_backend
