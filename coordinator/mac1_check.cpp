/*
 * Tells whether a WireGuard handshake carries a mac1 made with a given key, by computing the keyed
 * BLAKE2s of the bytes before the mac1 and comparing. The constructor settles once where the mac1
 * starts, and each madeFor call rekeys the same context, so one check can try many keys in turn.
 */
#include "coordinator/mac1_check.h"

#include "common/wireguard/messages.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

namespace quintarel::coordinator {

void Mac1Algorithm::Free::operator()(EVP_MAC* mac) const {
    EVP_MAC_free(mac);
}

void Mac1Check::Free::operator()(EVP_MAC_CTX* context) const {
    EVP_MAC_CTX_free(context);
}

Mac1Algorithm::Mac1Algorithm() : mac_(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr)) {
    if (!mac_) {
        throw std::runtime_error("OpenSSL has no BLAKE2SMAC");
    }
}

// Keeps a view of the handshake, not a copy: its bytes must outlive the check.
Mac1Check::Mac1Check(const Mac1Algorithm& algorithm, std::span<const std::uint8_t> handshake)
    : handshake_(handshake), context_(EVP_MAC_CTX_new(algorithm.mac_.get())) {
    if (!context_) {
        throw std::runtime_error("BLAKE2s MAC context failed");
    }
    // Any other datagram leaves offset_ at zero, and madeFor then answers false without hashing.
    const std::optional<wireguard::MessageType> type = wireguard::messageType(handshake);
    if (type == wireguard::MessageType::Initiation || type == wireguard::MessageType::Response) {
        offset_ = wireguard::mac1Offset(handshake.size());
    }
}

bool Mac1Check::madeFor(const wireguard::Mac1Key& key) {
    if (offset_ == 0) {
        return false;
    }
    // The output size is set with the first key; keying the context anew keeps it.
    wireguard::Mac mac{};
    std::size_t outputSize = mac.size();
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outputSize),
        OSSL_PARAM_construct_end(),
    };
    std::size_t written = 0;
    if (EVP_MAC_init(context_.get(), key.data(), key.size(), keyed_ ? nullptr : params) != 1 ||
        EVP_MAC_update(context_.get(), handshake_.data(), offset_) != 1 ||
        EVP_MAC_final(context_.get(), mac.data(), &written, mac.size()) != 1 || written != mac.size()) {
        throw std::runtime_error("BLAKE2s MAC failed");
    }
    // Set only after a full computation, so a failed first call leaves the size to be passed
    // again.
    keyed_ = true;
    return CRYPTO_memcmp(mac.data(), handshake_.data() + offset_, mac.size()) == 0;
}

}  // namespace quintarel::coordinator
