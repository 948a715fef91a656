#pragma once

#include "common/net/endpoint.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The probes of direct paths, carried as the plaintext of WireGuard transport messages, so that only
// the peer's session can make or read them and every relay forwards them like any other datagram.
//
//   byte 0      0x1d: its high nibble, read as an IP version, is neither 4 nor 6, so a probe is never
//               taken for an IP packet (and is never empty, which would be a keepalive)
//   byte 1      kind: 1 ping, 2 pong, 3 call me
//   bytes 2..9  transaction id, big-endian: a pong repeats its ping's
//   pong        one address: where the ping came from as its receiver saw it
//   call me     a count (at most kMaxProbeAddresses), then that many addresses: the sender's candidates
//   address     family (4 or 6), 16 address bytes (IPv4 in the first four), port big-endian
// The transport's zero padding may follow; anything after the fields is ignored.
namespace quintarel::wireguard {

inline constexpr std::uint8_t kProbeMarker = 0x1d;
inline constexpr std::size_t kMaxProbeAddresses = 8;

enum class ProbeKind : std::uint8_t { Ping = 1, Pong = 2, CallMe = 3 };

struct Probe {
    ProbeKind kind = ProbeKind::Ping;
    std::uint64_t transaction = 0;
    // Pong: the one observed address. Call me: the candidates.
    std::vector<Endpoint> addresses;
};

// Whether a plaintext is a probe rather than an IP packet: decided by its first byte alone.
bool isProbe(std::span<const std::uint8_t> plaintext);
std::vector<std::uint8_t> encodeProbe(const Probe& probe);
// Nothing for a plaintext that is no well-formed probe.
std::optional<Probe> decodeProbe(std::span<const std::uint8_t> plaintext);

}  // namespace quintarel::wireguard
