#pragma once

#include "common/wireguard/bytes.h"

#include <array>
#include <cstdint>
#include <optional>

// The four messages on the wire, as the engine and the relay read them. Integers are little endian;
// each message starts with its type in one byte and three zero bytes.
namespace quintarel::wireguard {

enum class MessageType : std::uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;

struct Initiation {
    std::uint32_t sender = 0;
    Key ephemeral{};
    std::array<std::uint8_t, 32 + kAeadTagSize> encryptedStatic{};
    std::array<std::uint8_t, 12 + kAeadTagSize> encryptedTimestamp{};
    Mac mac1{};
    Mac mac2{};
};

struct Response {
    std::uint32_t sender = 0;
    std::uint32_t receiver = 0;
    Key ephemeral{};
    std::array<std::uint8_t, kAeadTagSize> encryptedNothing{};
    Mac mac1{};
    Mac mac2{};
};

struct CookieReply {
    std::uint32_t receiver = 0;
    XNonce nonce{};
    std::array<std::uint8_t, 16 + kAeadTagSize> encryptedCookie{};
};

// The fixed part of a transport message; the encrypted packet follows it.
struct TransportHeader {
    std::uint32_t receiver = 0;
    std::uint64_t counter = 0;
};

// The type of a datagram whose size fits that type; nothing for anything else.
std::optional<MessageType> messageType(ByteView datagram);

// What routes a datagram without opening it. A handshake carries the index its sender chose
// (`senderIndex`); every kind but the initiation names the receiver's index (`receiverIndex`).
struct MessageIndexes {
    MessageType type{};
    std::uint32_t senderIndex = 0;
    std::uint32_t receiverIndex = 0;
};

// Nothing where messageType gives nothing.
std::optional<MessageIndexes> messageIndexes(ByteView datagram);

std::optional<Initiation> parseInitiation(ByteView datagram);
std::optional<Response> parseResponse(ByteView datagram);
std::optional<CookieReply> parseCookieReply(ByteView datagram);
std::optional<TransportHeader> parseTransportHeader(ByteView datagram);

std::array<std::uint8_t, kInitiationSize> serialize(const Initiation& message);
std::array<std::uint8_t, kResponseSize> serialize(const Response& message);
std::array<std::uint8_t, kCookieReplySize> serialize(const CookieReply& message);
void writeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize> out, const TransportHeader& header);

// mac1 and mac2 sit at the end of initiations and responses; mac1 covers what precedes it, mac2 what
// precedes it including mac1.
inline constexpr std::size_t mac1Offset(std::size_t messageSize) {
    return messageSize - 32;
}
inline constexpr std::size_t mac2Offset(std::size_t messageSize) {
    return messageSize - 16;
}

}  // namespace quintarel::wireguard
