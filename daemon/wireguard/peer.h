#pragma once

#include "daemon/wireguard/address.h"
#include "daemon/wireguard/cookie.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/keypair.h"
#include "daemon/wireguard/token_bucket.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace quintarel::wireguard {

// The protocol's time constants.
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
// Retries of one initiation before giving up: REKEY_ATTEMPT_TIME in steps of REKEY_TIMEOUT.
inline constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// Initiations from one peer closer together than this are dropped unread.
inline constexpr std::chrono::milliseconds kInitiationFloodInterval{20};
// Up to this much is added to each handshake retry so that peers do not retry in lockstep.
inline constexpr std::chrono::milliseconds kRekeyJitterMax{334};

// The deadlines of one peer; an empty one is not armed.
struct PeerTimers {
    std::optional<Instant> retransmitHandshake;
    std::optional<Instant> sendKeepalive;
    std::optional<Instant> newHandshake;
    std::optional<Instant> zeroKeys;
    std::optional<Instant> persistentKeepalive;
    int handshakeAttempts = 0;
    bool needAnotherKeepalive = false;
    bool sentLastMinuteHandshake = false;
};

struct Peer {
    explicit Peer(const Key& key);
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    // Configuration.
    Key publicKey{};
    Key presharedKey{};
    std::optional<Endpoint> endpoint;
    std::uint16_t persistentKeepalive = 0;

    // Statistics, in bytes of datagrams.
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::optional<std::chrono::system_clock::time_point> lastHandshake;

    // Handshake: our own initiation until its response comes (an initiation we answer does not touch it).
    Handshake handshake;
    CookieJar cookies;
    Timestamp lastTimestamp{};
    std::optional<Instant> lastInitiationReceived;
    // Replayed initiations are logged once a minute at most: anyone who saw one can repeat it at will.
    std::optional<Instant> lastReplayLogged;
    // An initiation or a response: a new initiation waits REKEY_TIMEOUT after either, so that a
    // responder with data to send does not start a handshake of its own across the one it answered.
    std::optional<Instant> lastHandshakeSent;

    // Sessions: `next` is a session we answered that the peer has not used yet.
    std::shared_ptr<Keypair> previous;
    std::shared_ptr<Keypair> current;
    std::shared_ptr<Keypair> next;

    // IP packets waiting for a session, oldest first; an empty one is a keepalive.
    std::deque<std::vector<std::uint8_t>> queue;
    // What the peer may deliver as broadcast and multicast (fan_out.h); made on its first such packet.
    std::optional<TokenBucket> broadcastsReceived;

    PeerTimers timers;
};

}  // namespace quintarel::wireguard
