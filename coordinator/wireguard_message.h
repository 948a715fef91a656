#pragma once

#include "common/keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quintarel::coordinator {

// The four WireGuard message kinds the relay tells apart by their first byte; it never decrypts them.
enum class MessageType : std::uint8_t {
    HandshakeInitiation = 1,
    HandshakeResponse = 2,
    CookieReply = 3,
    TransportData = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
// Header (16 bytes) and the authentication tag of an empty keepalive (16 bytes).
inline constexpr std::size_t kMinTransportSize = 32;

// mac1 covers the message up to its own field and is followed by mac2.
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kResponseMac1Offset = 60;
inline constexpr std::size_t kMac1Size = 16;

// The routing facts of one datagram. A handshake carries the index its sender chose (`senderIndex`);
// every kind but the initiation names the receiver's index (`receiverIndex`).
struct WireGuardMessage {
    MessageType type{};
    std::uint32_t senderIndex = 0;
    std::uint32_t receiverIndex = 0;
};

// Recognises a datagram by its type byte, its three zero reserved bytes and the size of its kind.
std::optional<WireGuardMessage> parseWireGuardMessage(std::span<const std::uint8_t> datagram);

using Mac1Key = std::array<std::uint8_t, 32>;
using Mac1 = std::array<std::uint8_t, kMac1Size>;

// BLAKE2s-256("mac1----" || public key): the key under which handshakes to that peer carry their mac1.
Mac1Key mac1KeyFor(const Key& publicKey);

// Keyed BLAKE2s with a 16-byte output over `covered`.
Mac1 computeMac1(const Mac1Key& key, std::span<const std::uint8_t> covered);

// Whether a handshake initiation or response carries a mac1 made for the owner of `key`.
bool mac1Matches(const Mac1Key& key, std::span<const std::uint8_t> handshake);

}  // namespace quintarel::coordinator
