#pragma once

#include "common/wireguard/blake2s.h"
#include "common/wireguard/bytes.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

// The primitives of the WireGuard protocol: those on BLAKE2s from blake2s.h (OpenSSL), the others
// each a thin call into libsodium.
namespace quintarel::wireguard {

using Timestamp = std::array<std::uint8_t, 12>;

// HKDF as the protocol uses it: outputs.size() (1 to 3) keys from the chaining key and the input.
void kdf(ByteView chainingKey, ByteView input, std::span<Hash> outputs);

// X25519; false when the result is all zero (a point of small order), which must be refused.
[[nodiscard]] bool x25519(Key& shared, const Key& privateKey, const Key& publicKey);

// A fresh clamped private key from the secure random source.
Key newPrivateKey();
Key publicKeyOf(const Key& privateKey);

using Nonce = std::array<std::uint8_t, 12>;

// ChaCha20-Poly1305 (IETF) with a whole nonce; `out` receives plaintext.size() + kAeadTagSize bytes.
void sealWithNonce(std::span<std::uint8_t> out, const Key& key, const Nonce& nonce, ByteView plaintext, ByteView ad);

// ChaCha20-Poly1305 (IETF) with the 64-bit counter as nonce, little endian after four zero bytes.
// `out` receives plaintext.size() + kAeadTagSize bytes.
void seal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, ByteView plaintext, ByteView ad);
// `out` receives ciphertext.size() - kAeadTagSize bytes; false if the tag does not match.
[[nodiscard]] bool open(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, ByteView ciphertext,
                        ByteView ad);

// XChaCha20-Poly1305 with a 24-byte nonce, for cookie replies.
void xseal(std::span<std::uint8_t> out, const Key& key, const XNonce& nonce, ByteView plaintext, ByteView ad);
[[nodiscard]] bool xopen(std::span<std::uint8_t> out, const Key& key, const XNonce& nonce, ByteView ciphertext,
                         ByteView ad);

// TAI64N of `time`: big-endian seconds since 1970 offset by 2^62 + 10, then big-endian nanoseconds.
// The nanoseconds are rounded down to a multiple of 2^24 so the value does not reveal fine timing.
Timestamp tai64n(std::chrono::system_clock::time_point time);

void randomFill(std::span<std::uint8_t> bytes);
std::uint32_t randomBelow(std::uint32_t bound);

void wipe(std::span<std::uint8_t> bytes);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
    wipe(std::span<std::uint8_t>(bytes));
}

// Equality that takes the same time wherever the inputs differ; inputs of different size differ.
bool equalConstantTime(ByteView a, ByteView b);

bool isZero(ByteView bytes);

}  // namespace quintarel::wireguard
