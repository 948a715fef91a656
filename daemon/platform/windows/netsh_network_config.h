#pragma once

#include "daemon/platform/network_config.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quintarel::daemon::windows_backend {

// netsh.exe of the system directory. The daemon runs as the system account, so the program is never
// looked up through the search path or the working directory, where others could place one.
std::filesystem::path systemNetsh();

// The firewall rules and the adapter's address through netsh, run from `netsh` (tests give a recorder).
// The room's rule is three rules of its name, an allow for the room's addresses, one for the members'
// broadcasts and multicast and a block for every other address (deleting by name takes all), and the
// adapter's settings that keep it from forwarding or taking packets for other interfaces' addresses;
// those go with the adapter.
class NetshNetworkConfig final : public NetworkConfig {
public:
    // Below the automatic metrics Windows gives (5 for 10 Gbit/s links, 25 for 1 Gbit/s Ethernet, more
    // for Wi-Fi), so the adapter wins over every network the system chose the metric of.
    static constexpr int kAdapterMetric = 1;

    explicit NetshNetworkConfig(std::filesystem::path netsh);

    void deleteFirewallRule(FirewallRule rule) override;
    void addFirewallRule(FirewallRule rule) override;
    std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) override;
    // A Wintun adapter starts with 65535, which would let the system send packets that no path through
    // the relay carries whole.
    std::expected<void, CommandFailure> setAdapterMtu(std::string_view adapter, int mtu) override;

    // netsh lists rules only as text for people, in the system's language: not read, never missing.
    bool firewallRulesMissing() override { return false; }

    // Windows has nothing to copy with: it sends 255.255.255.255 and multicast of programs that choose
    // no interface out of the interface with the lowest metric, so the adapter gets kAdapterMetric
    // (docs/daemon.md, broadcast and multicast). Failures are logged only.
    void copyBroadcastsInto(std::string_view adapter, std::string_view ip) override;
    // The metric was set for the running system only (store=active) and belongs to the adapter: it goes
    // when the device closes, which comes before every end of the copies but the one of a new "/up" on
    // its fresh adapter.
    void stopBroadcastCopies() override {}

private:
    // One netsh run; an exit code other than 0 is a failure with the run's output.
    std::expected<void, CommandFailure> run(const std::vector<std::string>& args);

    std::filesystem::path netsh_;
};

}  // namespace quintarel::daemon::windows_backend
