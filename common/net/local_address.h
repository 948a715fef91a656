#pragma once

#include "common/net/endpoint.h"

#include <optional>
#include <string_view>

namespace quintarel {

// At most this many local addresses of one member go into a room state.
inline constexpr std::size_t kMaxLocalAddresses = 4;

// Whether a peer may be reached directly at `address` (IPv4-mapped read as IPv4): never loopback,
// unspecified, this network (0.0.0.0/8), broadcast, multicast, reserved (240.0.0.0/4) or link-local,
// so that no probe is ever aimed at this computer or at a whole link.
bool directlyReachable(const IpAddress& address);

// Whether a peer may be tried directly at `endpoint`: a port from 1 and an address that is never
// loopback, unspecified, broadcast, multicast, link-local or reserved, nor one of the room's own
// virtual addresses (10.99.0.0/24), so that no member can aim another's probes at that computer, its
// tunnel or a whole link.
bool isDirectCandidate(const Endpoint& endpoint);

// A member's own address and tunnel port that another member may try directly: "ADDR:PORT" with a
// port from 1 and either a private IPv4 address (10/8, 172.16/12, 192.168/16) outside the room's own
// 10.99.0.0/24, or a global IPv6 unicast address (2000::/3). Loopback, link-local, broadcast,
// multicast and every other kind of address are none.
std::optional<Endpoint> localAddress(std::string_view text);

}  // namespace quintarel
