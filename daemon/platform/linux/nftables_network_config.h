#pragma once

#include "common/result.h"
#include "daemon/platform/linux/group_mirror.h"
#include "daemon/platform/linux/network_broadcasts.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/network_config.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// Firewall rules and broadcast copies with nftables (nft_commands.h, read back with nft_ruleset.h),
// the address with iproute2; while there are copies, the groups joined on other interfaces are held
// on the adapter too (group_mirror.h). What the interface does not report is logged: each failed nft run
// writes "[WARN] <what it was for>: <nft's message>".
class NftablesNetworkConfig final : public NetworkConfig {
public:
    // The broadcast addresses of the networks but the adapter's (network_broadcasts.h by default).
    using BroadcastLister = std::function<std::vector<std::string>(std::string_view adapter)>;

    explicit NftablesNetworkConfig(CommandRunner& runner, BroadcastLister listBroadcasts = otherBroadcastAddresses);

    void deleteFirewallRule(FirewallRule rule) override;
    void addFirewallRule(FirewallRule rule) override;
    bool firewallRulesMissing() override;
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override;
    void copyBroadcastsInto(std::string_view adapter, std::string_view ip) override;
    void stopBroadcastCopies() override;
    bool broadcastCopiesMissing() override;
    void followOtherNetworks(std::string_view adapter) override;
    // Reads the kernel's membership list, /proc/net/igmp.
    void followGroups(std::string_view adapter) override;

private:
    // The listing's text, or nft's message.
    Result<std::string> listRuleset();
    // Runs one nft command; a failure is logged with `purpose`.
    void runLogged(const std::vector<std::string>& args, std::string_view purpose);

    CommandRunner& runner_;
    BroadcastLister listBroadcasts_;
    // The addresses in the copy table's set, as last written.
    std::vector<std::string> otherBroadcasts_;
    GroupMirror groups_;
};

}  // namespace quintarel::daemon::linux_backend
