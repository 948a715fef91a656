#pragma once

#include <string_view>

namespace quintarel::daemon {

// The two firewall rules that "/up" adds and "/down" removes, each known by its name.
enum class FirewallRule {
    Vpn,    // "Quintarel_VPN": the room's addresses let in, and nothing else from the adapter
    WgUdp,  // "Quintarel_WG_UDP": UDP to port 51820
};

inline constexpr FirewallRule kFirewallRules[] = {FirewallRule::Vpn, FirewallRule::WgUdp};

inline constexpr std::string_view kVirtualLan = "10.99.0.0/24";
inline constexpr std::string_view kVirtualLanBroadcast = "10.99.0.255";

constexpr std::string_view ruleName(FirewallRule rule) {
    return rule == FirewallRule::Vpn ? "Quintarel_VPN" : "Quintarel_WG_UDP";
}

}  // namespace quintarel::daemon
