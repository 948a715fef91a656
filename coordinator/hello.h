#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quintarel::coordinator {

inline constexpr std::string_view kHelloPrefix = "Quintarel_HELLO:";

// "Quintarel_HELLO:<room code>:<role>:<public key>:<UDP token>", sent by a member before its tunnel
// starts so that the relay learns the address and port behind which that member sits.
struct Hello {
    std::string code;
    std::string role;
    std::string pubkey;
    std::string udpToken;
};

bool looksLikeHello(std::span<const std::uint8_t> datagram);

// Exactly four non-empty fields after the prefix; nothing is checked against the rooms here.
std::optional<Hello> parseHello(std::span<const std::uint8_t> datagram);

std::string formatHello(const Hello& hello);

}  // namespace quintarel::coordinator
