#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quintarel::coordinator {

// The hash of tables whose keys outsiders choose (receiver indexes, addresses and ports, source
// addresses): SipHash, libsodium's crypto_shorthash, under a key drawn when the hash is made. Without
// the key nobody can aim many keys at one bucket and turn every look-up into a walk of it.
class KeyedHash {
public:
    KeyedHash();

    std::size_t operator()(std::span<const std::uint8_t> bytes) const noexcept;
    std::size_t operator()(std::uint64_t value) const noexcept;
    std::size_t operator()(std::string_view text) const noexcept;

private:
    std::array<std::uint8_t, 16> key_{};
};

}  // namespace quintarel::coordinator
