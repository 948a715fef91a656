#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The fixed-size byte strings that WireGuard's messages and primitives are made of.
namespace quintarel::wireguard {

using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, as the protocol's labels and constructions are hashed.
inline ByteView textBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Key = std::array<std::uint8_t, 32>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;
using XNonce = std::array<std::uint8_t, 24>;

inline constexpr std::size_t kAeadTagSize = 16;

}  // namespace quintarel::wireguard
