/*
 * Hashes bytes, integers and text with SipHash, the last two by way of the byte form, under a key
 * that each newly built object draws and its copies share.
 */
#include "coordinator/keyed_hash.h"

#include "common/sodium.h"

#include <sodium.h>

#include <cstring>

namespace quintarel::coordinator {

// `key_` and the 64-bit result are sized by hand; larger library sizes would overrun them.
static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

KeyedHash::KeyedHash() {
    // libsodium has to be initialised before it generates the key.
    ensureSodium();
    crypto_shorthash_keygen(key_.data());
}

std::size_t KeyedHash::operator()(std::span<const std::uint8_t> bytes) const noexcept {
    std::uint64_t hash = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&hash), bytes.data(), bytes.size(), key_.data());
    return static_cast<std::size_t>(hash);
}

std::size_t KeyedHash::operator()(std::uint64_t value) const noexcept {
    std::array<std::uint8_t, sizeof value> bytes{};
    std::memcpy(bytes.data(), &value, sizeof value);
    return (*this)(std::span<const std::uint8_t>(bytes));
}

std::size_t KeyedHash::operator()(std::string_view text) const noexcept {
    return (*this)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quintarel::coordinator
