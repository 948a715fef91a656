#pragma once

#include "daemon/platform/linux/process.h"
#include "daemon/platform/network_config.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The rules live in a table of their own, "inet quintarel", in an input chain that accepts by default;
// each rule carries its name as its comment, which is how it is found again.
inline constexpr std::string_view kNftTable = "quintarel";
inline constexpr std::string_view kNftChain = "input";

// Argument lists of the commands, program name first.
std::vector<std::string> nftAddTableArgs();
std::vector<std::string> nftAddChainArgs();
std::vector<std::string> nftAddRuleArgs(FirewallRule rule);
std::vector<std::string> nftListChainArgs();
std::vector<std::string> nftDeleteRuleArgs(std::uint64_t handle);
std::vector<std::string> ipSetAddressArgs(std::string_view adapter, std::string_view ip);

// The handles of the rules named `rule` in the JSON listing of the chain.
std::vector<std::uint64_t> ruleHandles(std::string_view chainJson, FirewallRule rule);

// Firewall rules with nftables, the address with iproute2.
class NftablesNetworkConfig final : public NetworkConfig {
public:
    explicit NftablesNetworkConfig(CommandRunner& runner);

    void deleteFirewallRule(FirewallRule rule) override;
    void addFirewallRule(FirewallRule rule) override;
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override;

private:
    CommandRunner& runner_;
};

}  // namespace quintarel::daemon::linux_backend
