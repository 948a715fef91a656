#pragma once

#include "daemon/platform/network_config.h"

#include <filesystem>

namespace quintarel::daemon::windows_backend {

// netsh.exe of the system directory. The daemon runs as the system account, so the program is never
// looked up through the search path or the working directory, where others could place one.
std::filesystem::path systemNetsh();

// The firewall rules and the adapter's address through netsh, run from `netsh` (tests give a recorder).
// The room's rule is two rules of its name, an allow for the room's addresses and a block for every
// other address (deleting by name takes both), and the adapter's settings that keep it from forwarding
// or taking packets for other interfaces' addresses; those go with the adapter.
class NetshNetworkConfig final : public NetworkConfig {
public:
    explicit NetshNetworkConfig(std::filesystem::path netsh);

    void deleteFirewallRule(FirewallRule rule) override;
    void addFirewallRule(FirewallRule rule) override;
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override;

    // netsh lists rules only as text for people, in the system's language: not read, never missing.
    bool firewallRulesMissing() override { return false; }

    // Windows sends broadcasts of programs that choose no interface out of the adapter with the lowest
    // interface metric; there is nothing to copy (docs/daemon.md, broadcast and multicast).
    void copyBroadcastsInto(std::string_view, std::string_view) override {}
    void stopBroadcastCopies() override {}

private:
    std::filesystem::path netsh_;
};

}  // namespace quintarel::daemon::windows_backend
