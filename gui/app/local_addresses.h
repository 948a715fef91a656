#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::gui {

// The UDP port of the daemon's tunnel.
inline constexpr std::uint16_t kTunnelPort = 51820;

// The addresses this computer's tunnel (UDP `tunnelPort`) may be reached at by members behind the same
// router or over IPv6, as a member taking direct paths states them: `localIP` (the IPv4 address that
// routes to the Internet) when it is private, and the IPv6 address the system picks for the Internet
// when it is global; each as localAddress takes it, the others left out.
std::vector<std::string> directLocalAddresses(std::string_view localIP, std::uint16_t tunnelPort);

}  // namespace quintarel::gui
