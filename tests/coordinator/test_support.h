#pragma once

#include "common/encoding.h"
#include "common/keys.h"
#include "coordinator/clock.h"
#include "coordinator/peer_address.h"
#include "coordinator/room_table.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

namespace quintarel::coordinator::testing {

// A clock that moves only when a test moves it; safe to read from the service's threads.
class FakeClock final : public Clock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }

private:
    mutable std::mutex mu_;
    TimePoint now_{std::chrono::hours(1000)};
};

// A clock that moves on by `step` at every reading, so that an operation reading it twice sees two
// instants.
class TickingClock final : public Clock {
public:
    explicit TickingClock(std::chrono::steady_clock::duration step) : step_(step) {}
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        now_ += step_;
        return now_;
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }

private:
    const std::chrono::steady_clock::duration step_;
    mutable std::mutex mu_;
    mutable TimePoint now_{std::chrono::hours(1000)};
};

// A member's address as the relay sees it.
inline PeerAddress peer(const std::string& address, std::uint16_t port) {
    const std::optional<PeerAddress> parsed = peerAddressOf({address, port});
    if (!parsed) {
        throw std::invalid_argument("not a numeric address: " + address);
    }
    return *parsed;
}

// A member's record as the session client sends it.
inline PlayerInfo playerFor(const KeyPair& keys, std::string nombre) {
    PlayerInfo player;
    player.publicKey = keys.publicKey;
    player.pubkey = toBase64(keys.publicKey);
    player.nombre = std::move(nombre);
    player.endpointLocal = "192.168.1.10:51820";
    player.publicIp = "203.0.113.7";
    return player;
}

// The mac1 of a handshake for the owner of `receiverPublic`, computed here on its own so that the
// relay's implementation is checked against an independent one: BLAKE2s-128 keyed with
// BLAKE2s-256("mac1----" || public key).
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

// Handshake messages with the layout WireGuard sends; the encrypted parts are filler the relay
// never looks into.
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

}  // namespace quintarel::coordinator::testing
