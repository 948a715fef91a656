/*
 * Sorts WireGuard datagrams by their unencrypted header and checks the mac1 field of handshakes.
 * Parsing and checking are independent: a parsed handshake has not had its mac1 looked at. For the
 * check, a key is derived from the receiver's public key, a tag is computed over the message up to
 * the field, and the two tags are compared. A malformed datagram gives an empty result or false,
 * while a failing OpenSSL call throws.
 */
#include "coordinator/wireguard_message.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace quintarel::coordinator {

namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters: the bytes 1, 2, 0, 0
// give 513. The caller makes sure that four bytes follow `offset`.
std::uint32_t readLittleEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct DigestDeleter {
    void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetched once: fetching walks the provider tables, and the handle may be shared between threads.
EVP_MAC* blake2sMac() {
    // Initialising a local static is thread-safe. A failed fetch is kept as null too, so later
    // calls throw again without another try.
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
    if (!mac) {
        throw std::runtime_error("OpenSSL has no BLAKE2SMAC");
    }
    return mac.get();
}

EVP_MD* blake2s256() {
    static const std::unique_ptr<EVP_MD, DigestDeleter> digest(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr));
    if (!digest) {
        throw std::runtime_error("OpenSSL has no BLAKE2S-256");
    }
    return digest.get();
}

}  // namespace

std::optional<WireGuardMessage> parseWireGuardMessage(std::span<const std::uint8_t> datagram) {
    // The 16-byte minimum also keeps the type, reserved and index reads below in bounds, the
    // furthest of which ends at byte 11.
    if (datagram.size() < 16 || datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) {
        return std::nullopt;
    }
    WireGuardMessage message;
    switch (datagram[0]) {
    case 1:
        if (datagram.size() != kInitiationSize) {
            return std::nullopt;
        }
        message.type = MessageType::HandshakeInitiation;
        message.senderIndex = readLittleEndian32(datagram, 4);
        return message;
    case 2:
        if (datagram.size() != kResponseSize) {
            return std::nullopt;
        }
        message.type = MessageType::HandshakeResponse;
        message.senderIndex = readLittleEndian32(datagram, 4);
        message.receiverIndex = readLittleEndian32(datagram, 8);
        return message;
    case 3:
        if (datagram.size() != kCookieReplySize) {
            return std::nullopt;
        }
        message.type = MessageType::CookieReply;
        message.receiverIndex = readLittleEndian32(datagram, 4);
        return message;
    case 4:
        // Transport data is the one kind of variable length, so only its minimum can be checked.
        if (datagram.size() < kMinTransportSize) {
            return std::nullopt;
        }
        message.type = MessageType::TransportData;
        message.receiverIndex = readLittleEndian32(datagram, 4);
        return message;
    default:
        return std::nullopt;
    }
}

Mac1Key mac1KeyFor(const Key& publicKey) {
    constexpr std::string_view label = "mac1----";
    // Holds 8 label bytes and 32 key bytes, with no terminating zero, which would change the
    // digest.
    std::uint8_t input[label.size() + 32];
    std::copy(label.begin(), label.end(), input);
    std::copy(publicKey.begin(), publicKey.end(), input + label.size());
    Mac1Key key{};
    unsigned int length = 0;
    if (EVP_Digest(input, sizeof input, key.data(), &length, blake2s256(), nullptr) != 1 ||
        length != key.size()) {
        throw std::runtime_error("BLAKE2s-256 failed");
    }
    return key;
}

Mac1 computeMac1(const Mac1Key& key, std::span<const std::uint8_t> covered) {
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(blake2sMac()));
    std::size_t outputSize = kMac1Size;
    // The size is set before the MAC starts because BLAKE2s mixes the output length into its
    // state: a 16-byte tag is not the first half of a 32-byte one. `outputSize` is passed by
    // address, so it must still exist at EVP_MAC_init.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &outputSize),
        OSSL_PARAM_construct_end(),
    };
    Mac1 mac{};
    std::size_t written = 0;
    if (!context || EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(context.get(), covered.data(), covered.size()) != 1 ||
        EVP_MAC_final(context.get(), mac.data(), &written, mac.size()) != 1 || written != mac.size()) {
        throw std::runtime_error("BLAKE2s MAC failed");
    }
    return mac;
}

bool mac1Matches(const Mac1Key& key, std::span<const std::uint8_t> handshake) {
    std::size_t offset = 0;
    // Type and exact size must agree before an offset is used. In an initiation, bytes 0 to 115
    // are covered and the tag is at 116 to 131; in a response, 0 to 59 and 60 to 75.
    if (handshake.size() == kInitiationSize && handshake[0] == 1) {
        offset = kInitiationMac1Offset;
    } else if (handshake.size() == kResponseSize && handshake[0] == 2) {
        offset = kResponseMac1Offset;
    } else {
        return false;
    }
    const Mac1 expected = computeMac1(key, handshake.first(offset));
    // Takes the same time wherever the tags differ, so timing does not tell how many leading bytes
    // were right.
    return CRYPTO_memcmp(expected.data(), handshake.data() + offset, kMac1Size) == 0;
}

}  // namespace quintarel::coordinator
