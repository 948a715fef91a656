#include "daemon/wireguard/crypto.h"

#include "common/sodium.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace quintarel::wireguard {
namespace {

Nonce ietfNonce(std::uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i) {
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return nonce;
}

// A ChaCha20-Poly1305 context keyed for one direction, or nothing when OpenSSL cannot make it.
CipherContext keyedContext(const Key& key, bool encrypt) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (context &&
        EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
        context.reset();
    }
    return context;
}

bool fitsInt(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

// False when OpenSSL failed, and the packet must be sealed another way.
bool sealWithOpenSsl(EVP_CIPHER_CTX* context, std::span<std::uint8_t> out, const Nonce& nonce, ByteView plaintext) {
    if (context == nullptr || !fitsInt(plaintext.size()) ||
        EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1) {
        return false;
    }
    int length = 0;
    // An update without input would finish the tag early; an empty plaintext goes straight to final.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        return false;
    }
    int finalLength = 0;
    return EVP_EncryptFinal_ex(context, out.data() + length, &finalLength) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                               out.data() + plaintext.size()) == 1;
}

// Whether the tag matched; nothing when OpenSSL failed before it could tell.
std::optional<bool> openWithOpenSsl(EVP_CIPHER_CTX* context, std::span<std::uint8_t> out, const Nonce& nonce,
                                    ByteView ciphertext) {
    std::size_t size = ciphertext.size() - kAeadTagSize;
    std::array<std::uint8_t, kAeadTagSize> tag{};
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(size), ciphertext.end(), tag.begin());
    int length = 0;
    if (context == nullptr || !fitsInt(size) ||
        EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        (size > 0 && EVP_DecryptUpdate(context, out.data(), &length, ciphertext.data(), static_cast<int>(size)) != 1)) {
        return std::nullopt;
    }
    int finalLength = 0;
    return EVP_DecryptFinal_ex(context, out.data() + length, &finalLength) == 1;
}

AeadLibrary libraryFor(std::size_t plaintextSize) {
    return plaintextSize >= kOpenSslAeadFrom ? AeadLibrary::OpenSsl : AeadLibrary::Sodium;
}

}  // namespace

void CipherContextFree::operator()(EVP_CIPHER_CTX* context) const {
    // Clears the key schedule before freeing it.
    EVP_CIPHER_CTX_free(context);
}

TransportSealer::TransportSealer(const Key& key) : key_(key), context_(keyedContext(key, true)) {}

TransportSealer::~TransportSealer() {
    wipe(key_);
}

void TransportSealer::seal(std::span<std::uint8_t> out, std::uint64_t counter, ByteView plaintext) {
    seal(libraryFor(plaintext.size()), out, counter, plaintext);
}

void TransportSealer::seal(AeadLibrary library, std::span<std::uint8_t> out, std::uint64_t counter,
                           ByteView plaintext) {
    auto nonce = ietfNonce(counter);
    if (library == AeadLibrary::OpenSsl && sealWithOpenSsl(context_.get(), out, nonce, plaintext)) {
        return;
    }
    sealWithNonce(out, key_, nonce, plaintext, {});
}

TransportOpener::TransportOpener(const Key& key) : key_(key), context_(keyedContext(key, false)) {}

TransportOpener::~TransportOpener() {
    wipe(key_);
}

bool TransportOpener::open(std::span<std::uint8_t> out, std::uint64_t counter, ByteView ciphertext) {
    return ciphertext.size() >= kAeadTagSize &&
           open(libraryFor(ciphertext.size() - kAeadTagSize), out, counter, ciphertext);
}

bool TransportOpener::open(AeadLibrary library, std::span<std::uint8_t> out, std::uint64_t counter,
                           ByteView ciphertext) {
    if (ciphertext.size() < kAeadTagSize || out.size() < ciphertext.size() - kAeadTagSize) {
        return false;
    }
    if (library == AeadLibrary::OpenSsl) {
        if (auto authentic = openWithOpenSsl(context_.get(), out, ietfNonce(counter), ciphertext)) {
            return *authentic;
        }
    }
    return wireguard::open(out, key_, counter, ciphertext, {});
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
