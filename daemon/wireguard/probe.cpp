/*
 * Turns probes into bytes and back. Both directions share the same header and address sizes, so a
 * change to the layout has to be made in the writing and the reading half together. Encoding
 * always yields bytes, shortening a list that is too long, while decoding refuses the whole
 * message at the first bad field and never returns part of a probe.
 */
#include "daemon/wireguard/probe.h"

#include <algorithm>

namespace quintarel::wireguard {
namespace {

constexpr std::size_t kHeaderSize = 10;
// One family byte, 16 address bytes and two port bytes: 1 + 16 + 2.
constexpr std::size_t kAddressSize = 19;

void putAddress(std::vector<std::uint8_t>& out, const Endpoint& endpoint) {
    out.push_back(endpoint.address.v6 ? 6 : 4);
    out.insert(out.end(), endpoint.address.bytes.begin(), endpoint.address.bytes.end());
    out.push_back(static_cast<std::uint8_t>(endpoint.port >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port));
}

std::optional<Endpoint> readAddress(std::span<const std::uint8_t> in) {
    if (in.size() < kAddressSize || (in[0] != 4 && in[0] != 6)) {
        return std::nullopt;
    }
    Endpoint endpoint;
    endpoint.address.v6 = in[0] == 6;
    std::copy_n(in.begin() + 1, 16, endpoint.address.bytes.begin());
    // in[5] to in[16] are the twelve bytes an IPv4 address leaves unused; they must be zero, so
    // each IPv4 address has just one accepted form.
    if (!endpoint.address.v6 && std::any_of(in.begin() + 5, in.begin() + 17, [](auto b) { return b != 0; })) {
        return std::nullopt;
    }
    // High byte first: 0xca, 0x6c gives 51820.
    endpoint.port = static_cast<std::uint16_t>(in[17] << 8 | in[18]);
    return endpoint;
}

}  // namespace

bool isProbe(std::span<const std::uint8_t> plaintext) {
    return !plaintext.empty() && plaintext[0] == kProbeMarker;
}

std::vector<std::uint8_t> encodeProbe(const Probe& probe) {
    std::vector<std::uint8_t> out{kProbeMarker, static_cast<std::uint8_t>(probe.kind)};
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(probe.transaction >> shift));
    }
    if (probe.kind == ProbeKind::Pong) {
        // A pong without an address still gets a default one, as the decoder expects 19 bytes
        // here.
        putAddress(out, probe.addresses.empty() ? Endpoint{} : probe.addresses.front());
    } else if (probe.kind == ProbeKind::CallMe) {
        // The decoder refuses a larger count outright, so extra addresses are cut off here.
        auto count = std::min(probe.addresses.size(), kMaxProbeAddresses);
        out.push_back(static_cast<std::uint8_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            putAddress(out, probe.addresses[i]);
        }
    }
    return out;
}

std::optional<Probe> decodeProbe(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() < kHeaderSize || !isProbe(plaintext)) {
        return std::nullopt;
    }
    Probe probe;
    std::uint8_t kind = plaintext[1];
    // Checked before the cast, so that kind only ever holds a named value.
    if (kind < 1 || kind > 3) {
        return std::nullopt;
    }
    probe.kind = static_cast<ProbeKind>(kind);
    for (std::size_t i = 2; i < kHeaderSize; ++i) {
        probe.transaction = probe.transaction << 8 | plaintext[i];
    }
    auto rest = plaintext.subspan(kHeaderSize);
    std::size_t count = 0;
    if (probe.kind == ProbeKind::Pong) {
        count = 1;
    } else if (probe.kind == ProbeKind::CallMe) {
        if (rest.empty() || rest[0] > kMaxProbeAddresses) {
            return std::nullopt;
        }
        count = rest[0];
        rest = rest.subspan(1);
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto address = readAddress(rest);
        if (!address) {
            return std::nullopt;
        }
        // readAddress has checked that kAddressSize bytes are there, which keeps the subspan below
        // in range.
        probe.addresses.push_back(*address);
        rest = rest.subspan(kAddressSize);
    }
    return probe;
}

}  // namespace quintarel::wireguard
