#pragma once

#include "common/encoding.h"
#include "common/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>

// Handshake and transport datagrams in WireGuard's layout, written here apart from the code that reads
// them, so that their readers are checked against an independent writer.
namespace quintarel::testing {

// The mac1 of a handshake for the owner of `receiverPublic`, computed on OpenSSL directly:
// BLAKE2s-128 keyed with BLAKE2s-256("mac1----" || public key).
inline std::array<std::uint8_t, 16> referenceMac1(const Key& receiverPublic, std::span<const std::uint8_t> covered) {
    std::uint8_t label[8 + 32] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
    std::copy(receiverPublic.begin(), receiverPublic.end(), label + 8);
    std::uint8_t key[32];
    unsigned int keyLength = 0;
    EVP_MD* blake = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    const bool hashed = EVP_Digest(label, sizeof label, key, &keyLength, blake, nullptr) == 1;
    EVP_MD_free(blake);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    std::size_t size = 16;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, 16> out{};
    std::size_t written = 0;
    const bool maced = EVP_MAC_init(context, key, sizeof key, params) == 1 &&
                       EVP_MAC_update(context, covered.data(), covered.size()) == 1 &&
                       EVP_MAC_final(context, out.data(), &written, out.size()) == 1;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!hashed || !maced || written != out.size()) {
        throw std::runtime_error("reference BLAKE2s failed");
    }
    return out;
}

inline void putIndex(Bytes& datagram, std::size_t offset, std::uint32_t index) {
    for (int i = 0; i < 4; ++i) {
        datagram[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
    }
}

// Handshake messages with a valid mac1; the encrypted parts are filler that no reader here opens.
inline Bytes initiation(std::uint32_t senderIndex, const Key& receiverPublic) {
    Bytes datagram(148, 0x5a);
    datagram[0] = 1;
    datagram[1] = datagram[2] = datagram[3] = 0;
    putIndex(datagram, 4, senderIndex);
    const auto mac = referenceMac1(receiverPublic, std::span(datagram).first(116));
    std::copy(mac.begin(), mac.end(), datagram.begin() + 116);
    std::fill(datagram.begin() + 132, datagram.end(), 0);
    return datagram;
}

inline Bytes response(std::uint32_t senderIndex, std::uint32_t receiverIndex, const Key& receiverPublic) {
    Bytes datagram(92, 0x3c);
    datagram[0] = 2;
    datagram[1] = datagram[2] = datagram[3] = 0;
    putIndex(datagram, 4, senderIndex);
    putIndex(datagram, 8, receiverIndex);
    const auto mac = referenceMac1(receiverPublic, std::span(datagram).first(60));
    std::copy(mac.begin(), mac.end(), datagram.begin() + 60);
    std::fill(datagram.begin() + 76, datagram.end(), 0);
    return datagram;
}

inline Bytes cookieReply(std::uint32_t receiverIndex) {
    Bytes datagram(64, 0x11);
    datagram[0] = 3;
    datagram[1] = datagram[2] = datagram[3] = 0;
    putIndex(datagram, 4, receiverIndex);
    return datagram;
}

inline Bytes transport(std::uint32_t receiverIndex, std::size_t payload = 64) {
    Bytes datagram(16 + payload + 16, 0x77);
    datagram[0] = 4;
    datagram[1] = datagram[2] = datagram[3] = 0;
    putIndex(datagram, 4, receiverIndex);
    return datagram;
}

}  // namespace quintarel::testing
