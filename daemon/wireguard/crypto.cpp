#include "daemon/wireguard/crypto.h"

#include "common/sodium.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quintarel::wireguard {
namespace {

[[noreturn]] void broken(const char* what) {
    throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

struct MacDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetching an algorithm searches OpenSSL's providers under a lock, and a handshake hashes dozens of
// times; each algorithm is fetched once per process instead. Fetched algorithms are immutable and may
// be shared between threads.
using MacType = std::unique_ptr<EVP_MAC, MacDeleter>;

MacType fetchMac(const char* algorithm) {
    MacType type(EVP_MAC_fetch(nullptr, algorithm, nullptr));
    if (!type) {
        broken(algorithm);
    }
    return type;
}

EVP_MAC* hmacType() {
    static const MacType type = fetchMac("HMAC");
    return type.get();
}

EVP_MAC* blake2sMacType() {
    static const MacType type = fetchMac("BLAKE2SMAC");
    return type.get();
}

const EVP_MD* blake2sType() {
    static const std::unique_ptr<EVP_MD, MacDeleter> type = [] {
        std::unique_ptr<EVP_MD, MacDeleter> fetched(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
        if (!fetched) {
            broken("BLAKE2s-256");
        }
        return fetched;
    }();
    return type.get();
}

// One MAC computation with OpenSSL's EVP_MAC interface; `params` chooses digest or output size.
template <std::size_t N>
std::array<std::uint8_t, N> evpMac(EVP_MAC* type, const char* algorithm, OSSL_PARAM* params, ByteView key,
                                   std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> context(EVP_MAC_CTX_new(type));
    if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) {
        broken(algorithm);
    }
    for (ByteView part : parts) {
        if (EVP_MAC_update(context.get(), part.data(), part.size()) != 1) {
            broken(algorithm);
        }
    }
    std::array<std::uint8_t, N> out{};
    std::size_t written = 0;
    if (EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 || written != N) {
        broken(algorithm);
    }
    return out;
}

Nonce ietfNonce(std::uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return nonce;
}

}  // namespace

Hash hash(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, MacDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), blake2sType(), nullptr) != 1) {
        broken("BLAKE2s-256");
    }
    for (ByteView part : parts) {
        if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) {
            broken("BLAKE2s-256");
        }
    }
    Hash out{};
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context.get(), out.data(), &written) != 1 || written != out.size()) {
        broken("BLAKE2s-256");
    }
    return out;
}

Hash hmac(ByteView key, std::initializer_list<ByteView> parts) {
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    return evpMac<32>(hmacType(), "HMAC", params, key, parts);
}

Mac mac(ByteView key, ByteView data) {
    std::size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return evpMac<16>(blake2sMacType(), "BLAKE2SMAC", params, key, {data});
}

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
