#include "common/wireguard/blake2s.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quintarel::wireguard {
namespace {

[[noreturn]] void broken(const char* what) {
    throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

struct Deleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

template <typename Algorithm>
Algorithm* fetched(Algorithm* algorithm, const char* name) {
    if (algorithm == nullptr) {
        broken(name);
    }
    return algorithm;
}

// Fetching an algorithm searches OpenSSL's providers under a lock, and a handshake hashes dozens of
// times; each algorithm is fetched once per process instead (a failed fetch is tried again on the next
// call). Fetched algorithms are immutable and may be shared between threads.
const EVP_MD* blake2sDigest() {
    static const std::unique_ptr<EVP_MD, Deleter> type(
        fetched(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr), "BLAKE2s-256"));
    return type.get();
}

EVP_MAC* blake2sMac() {
    static const std::unique_ptr<EVP_MAC, Deleter> type(
        fetched(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr), "BLAKE2SMAC"));
    return type.get();
}

EVP_MAC* hmacAlgorithm() {
    static const std::unique_ptr<EVP_MAC, Deleter> type(fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC"));
    return type.get();
}

// One computation of `type` keyed with `key` over the concatenation of `parts`; `params` chooses the
// digest or the output size.
template <std::size_t N>
std::array<std::uint8_t, N> evpMac(EVP_MAC* type, const char* algorithm, const OSSL_PARAM* params, ByteView key,
                                   std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MAC_CTX, Deleter> context(EVP_MAC_CTX_new(type));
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

}  // namespace

Hash hash(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, Deleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), blake2sDigest(), nullptr) != 1) {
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

Mac mac(ByteView key, ByteView data) {
    std::size_t size = std::tuple_size_v<Mac>;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    return evpMac<std::tuple_size_v<Mac>>(blake2sMac(), "BLAKE2SMAC", params, key, {data});
}

Hash hmac(ByteView key, std::initializer_list<ByteView> parts) {
    char digest[] = "BLAKE2S-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return evpMac<std::tuple_size_v<Hash>>(hmacAlgorithm(), "HMAC", params, key, parts);
}

}  // namespace quintarel::wireguard
