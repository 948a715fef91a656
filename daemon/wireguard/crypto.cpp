#include "daemon/wireguard/crypto.h"

#include "common/sodium.h"

#include <sodium.h>

namespace quintarel::wireguard {
namespace {

Nonce ietfNonce(std::uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return nonce;
}

}  // namespace

void kdf(ByteView chainingKey, ByteView input, std::span<Hash> outputs) {
    Hash secret = hmac(chainingKey, {input});
    Hash previous{};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::uint8_t counter = static_cast<std::uint8_t>(i + 1);
        ByteView prior = i == 0 ? ByteView() : ByteView(previous);
        previous = hmac(secret, {prior, ByteView(&counter, 1)});
        outputs[i] = previous;
    }
    wipe(secret);
    wipe(previous);
}

bool x25519(Key& shared, const Key& privateKey, const Key& publicKey) {
    ensureSodium();
    // libsodium itself refuses an all-zero result with -1.
    return crypto_scalarmult_curve25519(shared.data(), privateKey.data(), publicKey.data()) == 0 && !isZero(shared);
}

Key newPrivateKey() {
    Key key{};
    randomFill(key);
    key[0] &= 248;
    key[31] &= 127;
    key[31] |= 64;
    return key;
}

Key publicKeyOf(const Key& privateKey) {
    ensureSodium();
    Key key{};
    crypto_scalarmult_curve25519_base(key.data(), privateKey.data());
    return key;
}

void sealWithNonce(std::span<std::uint8_t> out, const Key& key, const Nonce& nonce, ByteView plaintext, ByteView ad) {
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), key.data());
}

void seal(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, ByteView plaintext, ByteView ad) {
    sealWithNonce(out, key, ietfNonce(counter), plaintext, ad);
}

bool open(std::span<std::uint8_t> out, const Key& key, std::uint64_t counter, ByteView ciphertext, ByteView ad) {
    if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) {
        return false;
    }
    auto nonce = ietfNonce(counter);
    return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                     ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                     key.data()) == 0;
}

void xseal(std::span<std::uint8_t> out, const Key& key, const XNonce& nonce, ByteView plaintext, ByteView ad) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
                                               ad.size(), nullptr, nonce.data(), key.data());
}

bool xopen(std::span<std::uint8_t> out, const Key& key, const XNonce& nonce, ByteView ciphertext, ByteView ad) {
    if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) {
        return false;
    }
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                      ciphertext.size(), ad.data(), ad.size(), nonce.data(),
                                                      key.data()) == 0;
}

Timestamp tai64n(std::chrono::system_clock::time_point time) {
    auto sinceEpoch = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    auto nanos = static_cast<std::uint32_t>(std::chrono::nanoseconds(sinceEpoch - seconds).count());
    nanos &= ~((1u << 24) - 1);
    std::uint64_t label = (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(seconds.count());
    Timestamp out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    }
    return out;
}

void randomFill(std::span<std::uint8_t> bytes) {
    ensureSodium();
    randombytes_buf(bytes.data(), bytes.size());
}

std::uint32_t randomBelow(std::uint32_t bound) {
    ensureSodium();
    return randombytes_uniform(bound);
}

void wipe(std::span<std::uint8_t> bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

bool equalConstantTime(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

bool isZero(ByteView bytes) {
    return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

}  // namespace quintarel::wireguard
