#pragma once

#include "common/wireguard/blake2s.h"
#include "common/wireguard/bytes.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include <openssl/types.h>

// The primitives of the WireGuard protocol: those on BLAKE2s from blake2s.h (OpenSSL), the others
// each a thin call into libsodium, but for the ChaCha20-Poly1305 of large transport packets, where
// OpenSSL's is the faster of the two.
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

// The two libraries' ChaCha20-Poly1305 are the same construction and give the same bytes. OpenSSL's
// EVP, keyed once, takes half the time of libsodium's one call on a full tunnel packet and less from
// 128 bytes on; below that libsodium's is up to a tenth faster (bench/README.md, aead_bench).
enum class AeadLibrary { Sodium, OpenSsl };
inline constexpr std::size_t kOpenSslAeadFrom = 128;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const;
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// The transport data of one direction of a session, under one key, with the counter as nonce (as
// seal/open below). Plaintexts of kOpenSslAeadFrom bytes and more go to an OpenSSL context keyed once
// here, with only the nonce set per packet; smaller ones, and any whose OpenSSL call fails (or all,
// when the context could not be made), to libsodium. The context changes with every call: one thread
// at a time.
class TransportSealer {
public:
    explicit TransportSealer(const Key& key);
    TransportSealer(const TransportSealer&) = delete;
    TransportSealer& operator=(const TransportSealer&) = delete;
    ~TransportSealer();

    // `out` receives plaintext.size() + kAeadTagSize bytes; it may start where plaintext does.
    void seal(std::span<std::uint8_t> out, std::uint64_t counter, ByteView plaintext);
    void seal(AeadLibrary library, std::span<std::uint8_t> out, std::uint64_t counter, ByteView plaintext);

private:
    Key key_;
    CipherContext context_;
};

class TransportOpener {
public:
    explicit TransportOpener(const Key& key);
    TransportOpener(const TransportOpener&) = delete;
    TransportOpener& operator=(const TransportOpener&) = delete;
    ~TransportOpener();

    // `out` receives ciphertext.size() - kAeadTagSize bytes; false if the tag does not match, and
    // then `out` holds nothing to use.
    [[nodiscard]] bool open(std::span<std::uint8_t> out, std::uint64_t counter, ByteView ciphertext);
    [[nodiscard]] bool open(AeadLibrary library, std::span<std::uint8_t> out, std::uint64_t counter,
                            ByteView ciphertext);

private:
    Key key_;
    CipherContext context_;
};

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
