#pragma once

#include "common/instant.h"
#include "common/token_bucket.h"
#include "daemon/wireguard/address.h"
#include "daemon/wireguard/cookie.h"
#include "daemon/wireguard/drop.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/keypair.h"
#include "daemon/wireguard/path_selector.h"

#include <chrono>
#include <cstddef>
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
// A dormant peer (Peer::dormant) gets one initiation at most this often, started by a broadcast or its
// persistent keepalive: 30 an hour for a member that is truly gone.
inline constexpr std::chrono::minutes kDormantWakeInterval{2};
// Broadcast copies kept for a peer without a session; the oldest go first. A member that answered
// once and went silent would otherwise hold a full queue of them on every daemon.
inline constexpr std::size_t kBroadcastQueueLimit = 32;

// The deadlines of one peer; an empty one is not armed.
struct PeerTimers {
    std::optional<Instant> retransmitHandshake;
    std::optional<Instant> sendKeepalive;
    std::optional<Instant> newHandshake;
    std::optional<Instant> zeroKeys;
    std::optional<Instant> persistentKeepalive;
    // While dormant: the earliest time a broadcast or the persistent keepalive may wake the peer.
    std::optional<Instant> wake;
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
    // Where a direct path to the peer may be found, as the room state gives them; with a relay
    // (Engine::setRelay) its datagrams are also taken from these. Set through Engine::setCandidates.
    std::vector<Endpoint> candidates;
    // With candidates: the path chosen for its datagrams (path_selector.h); `endpoint` then stays the
    // relay and never follows a source. Without, the peer is plain WireGuard.
    std::optional<PathSelector> paths;

    // Statistics, in bytes of datagrams, and what was refused of or for this peer.
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    DropCounts drops;
    std::optional<std::chrono::system_clock::time_point> lastHandshake;
    // The round trip of the path the datagrams take (the relay's, as the relay forwards them), measured
    // at each handshake: from our initiation to its response when we began it, from our response to
    // the first datagram of the new session when the peer did.
    std::optional<Instant> initiationSent;
    std::optional<std::chrono::microseconds> roundTrip;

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
    // Initiations through the relay that proved to come from this peer (handshake_limiter.h).
    std::optional<TokenBucket> relayedInitiations;

    // Sessions: `next` is a session we answered that the peer has not used yet.
    std::shared_ptr<Keypair> previous;
    std::shared_ptr<Keypair> current;
    std::shared_ptr<Keypair> next;

    // IP packets waiting for a session, oldest first; an empty one is a keepalive.
    struct Queued {
        std::vector<std::uint8_t> bytes;
        // A copy of a broadcast or multicast packet (fan_out.h).
        bool broadcast = false;
    };
    std::deque<Queued> queue;
    // The broadcast copies in the queue.
    std::size_t queuedBroadcasts = 0;
    // What the peer may deliver as broadcast and multicast (fan_out.h); made on its first such packet.
    std::optional<TokenBucket> broadcastsReceived;

    PeerTimers timers;
    // The handshake gave up and nothing authenticated ever came from the peer (a member that never
    // came, or left before it did): no broadcast waits for it, and a broadcast or the persistent
    // keepalive sends it a single initiation, without retries, once every kDormantWakeInterval. A
    // packet meant for it wakes it for a whole handshake, and so does its own initiation.
    bool dormant = false;
};

}  // namespace quintarel::wireguard
