#pragma once

#include "common/encoding.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quintarel::wireguard::testing {

inline std::vector<std::uint8_t> bytesOf(std::string_view hex) {
    auto bytes = fromHex(hex);
    if (!bytes) {
        throw std::invalid_argument("bad hex in test");
    }
    return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> arrayOf(std::string_view hex) {
    auto bytes = bytesOf(hex);
    if (bytes.size() != N) {
        throw std::invalid_argument("hex of the wrong size in test");
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline std::vector<std::uint8_t> bytesOfText(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace quintarel::wireguard::testing
