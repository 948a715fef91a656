#pragma once

#include "common/instant.h"
#include "common/net/endpoint.h"
#include "common/token_bucket.h"
#include "daemon/wireguard/probe.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// Which way one peer's datagrams go: the relay, which always stands, or a direct path to one of the
// peer's candidates once a probe has proved it. Pure: no I/O, no clock of its own, no randomness.
//
//  - Discovery: each candidate gets bursts of pings (kBurst offsets from the burst's start); a burst
//    without a pong is followed by another after a pause that doubles up to a cap. A new candidate,
//    the first session and a "call me" start a burst at once (a "call me" at most once per
//    callMeInterval). A ping from an address that is no candidate adds it as a peer-reflexive one.
//  - Proof: only a pong that names a ping we sent to exactly its source proves a path, both ways of
//    that address pair. Pings, "call me" and data change no path. Transactions are the counter of
//    probes under a keyed hash, so that not even the peer can tell the one of a ping it did not
//    receive and prove an address it cannot receive at.
//  - Switch: the first proved path replaces the relay; another direct path only when clearly faster.
//  - Heartbeats: the active direct path is pinged every heartbeatActive while data flowed within
//    activeWindow, else every heartbeatIdle; the relay every relayPing while it is the active path.
//  - Doubt: a ping unanswered for pongGrace with no pong for doubtAfter, or data through the relay once
//    holdAfterSwitch has passed (late relayed datagrams of the switch are expected before then): the
//    transport goes both ways and pings come every doubtPing, until a pong.
//  - Fallback: no pong for fallbackAfter and a ping unanswered for fallbackUnanswered: back to the
//    relay; that candidate is tried again after refractory.
//  - Rates: at most maxCandidates room candidates and maxReflexive peer-reflexive ones (the oldest
//    that is not the active path giving way to a new one), one ping per
//    candidate per minPingGap, and every ping and pong within this peer's bucket and the engine's
//    (passed in), so no member can make us flood an address.
// Handshakes are not its business: the engine sends them through the relay whatever it says.
namespace quintarel::wireguard {

struct PathOptions {
    std::array<std::chrono::milliseconds, 6> burst{std::chrono::milliseconds(0),    std::chrono::milliseconds(100),
                                                   std::chrono::milliseconds(300),  std::chrono::milliseconds(700),
                                                   std::chrono::milliseconds(1500), std::chrono::milliseconds(3100)};
    std::chrono::milliseconds firstPause{std::chrono::seconds(35)};
    std::chrono::milliseconds maxPause{std::chrono::minutes(5)};
    std::chrono::milliseconds heartbeatActive{std::chrono::seconds(1)};
    std::chrono::milliseconds heartbeatIdle{std::chrono::seconds(5)};
    std::chrono::milliseconds activeWindow{std::chrono::seconds(45)};
    std::chrono::milliseconds relayPing{std::chrono::seconds(5)};
    std::chrono::milliseconds doubtPing{500};
    std::chrono::milliseconds pongGrace{1000};
    std::chrono::milliseconds doubtAfter{1500};
    std::chrono::milliseconds fallbackAfter{3500};
    std::chrono::milliseconds fallbackUnanswered{2500};
    std::chrono::milliseconds holdAfterSwitch{2000};
    std::chrono::milliseconds refractory{std::chrono::seconds(10)};
    std::chrono::milliseconds callMeInterval{std::chrono::seconds(5)};
    std::chrono::milliseconds minPingGap{100};
    // A pong must come within this of its ping.
    std::chrono::milliseconds pingLifetime{std::chrono::seconds(5)};
    // Another direct path wins only when at most this share of the active one's round trip, and this
    // much faster.
    double betterRatio = 0.9;
    std::chrono::microseconds betterBy{2000};
    std::size_t maxCandidates = 8;
    std::size_t maxReflexive = 4;
    // Pings and pongs of one peer.
    TokenRate perPeer = TokenRate::perSecond(12, 16);
};

// What the selector wants sent now, in order; the relay's address is the engine's.
struct ProbeToSend {
    bool viaRelay = false;
    Endpoint destination;
    Probe probe;
};

enum class RouteKind { Relay, Searching, Direct };

struct PathFigures {
    Endpoint endpoint;
    bool reflexive = false;
    bool proven = false;
    std::optional<std::chrono::microseconds> rtt;
};

struct RouteFigures {
    RouteKind kind = RouteKind::Relay;
    // The active direct path; none on the relay.
    std::optional<Endpoint> direct;
    std::optional<std::chrono::microseconds> rtt;
    std::optional<std::chrono::microseconds> relayRtt;
    bool inDoubt = false;
    std::uint64_t changes = 0;
    Instant since{};
    // How the peer saw us on the last proved direct path.
    std::optional<Endpoint> observed;
    std::vector<PathFigures> paths;
};

// The key of the hash that gives the transactions; a fresh random one per selector.
using TransactionKey = std::array<std::uint8_t, 16>;

class PathSelector {
public:
    PathSelector(PathOptions options, Instant now, const TransactionKey& key);

    // The candidates from the room state, in order of preference; those already known keep their
    // state, new ones start a burst at once, and a dropped one that was active sends us to the relay.
    void setCandidates(const std::vector<Endpoint>& candidates, Instant now);
    // The first usable session with the peer: every candidate not proved starts a burst, and a "call me"
    // goes through the relay.
    void sessionReady(Instant now);

    // A ping from `source`: whether to answer it with a pong (within the budgets). A source that is
    // neither the relay nor known becomes a peer-reflexive candidate, up to maxReflexive.
    bool pingReceived(const Endpoint& source, bool viaRelay, Instant now, TokenBucket& engineBudget);
    // Whether the pong proved a direct path: one that names no ping of ours to its source proves nothing.
    bool pongReceived(const Endpoint& source, bool viaRelay, const Probe& pong, Instant now);
    // A "call me": known candidates start a burst now. Its addresses are not taken as candidates:
    // those come from the room state only (and from authenticated pings).
    void callMeReceived(Instant now);
    // Data (not a probe) from the peer, through the relay or not.
    void dataReceived(bool viaRelay, Instant now);
    void dataSent(Instant now);

    // What is due now; `observed` is what the "call me" carries.
    std::vector<ProbeToSend> tick(Instant now, TokenBucket& engineBudget, const std::vector<Endpoint>& observed);
    std::optional<Instant> nextDeadline() const;

    // Where transport goes: the active direct path if any, and the relay when there is none or it is in
    // doubt.
    const std::optional<Endpoint>& direct() const { return active_; }
    bool alsoRelay() const { return !active_ || inDoubt_; }
    // Whether data from `source` (not the relay) is the peer's: a candidate or a peer-reflexive address.
    bool knows(const Endpoint& source) const;
    RouteFigures figures() const;

private:
    struct Candidate {
        Endpoint to;
        bool reflexive = false;
        bool proven = false;
        // The burst under way: its start and the pings sent in it.
        std::optional<Instant> burstStart;
        std::size_t burstSent = 0;
        std::optional<Instant> nextBurst;
        std::chrono::milliseconds pause{};
        std::optional<Instant> lastPing;
        std::optional<Instant> lastPong;
        // The first ping sent since the last pong.
        std::optional<Instant> unansweredSince;
        std::optional<std::chrono::microseconds> rtt;
    };
    struct Outstanding {
        std::uint64_t transaction = 0;
        bool viaRelay = false;
        Endpoint to;
        Instant sent{};
    };

    Candidate* find(const Endpoint& to);
    const Candidate* find(const Endpoint& to) const;
    Candidate* activeCandidate();
    void startBurst(Candidate& candidate, Instant now);
    void switchTo(const std::optional<Endpoint>& path, Instant now);
    void fallBack(Instant now);
    bool affordable(Instant now, TokenBucket& engineBudget);
    std::optional<Instant> pingDue(const Candidate& candidate) const;
    void ping(bool viaRelay, const Endpoint& to, Instant now, std::vector<ProbeToSend>& out);
    void updateDoubt(Instant now);
    std::uint64_t newTransaction();

    PathOptions options_;
    std::vector<Candidate> candidates_;
    TokenBucket budget_;
    std::optional<Endpoint> active_;
    Instant since_;
    std::uint64_t changes_ = 0;
    bool inDoubt_ = false;
    std::optional<Instant> lastData_;
    std::optional<Instant> lastRelayPing_;
    std::optional<std::chrono::microseconds> relayRtt_;
    std::optional<Endpoint> observed_;
    std::optional<Instant> callMeAt_;
    bool relayedDoubt_ = false;
    bool sessionSeen_ = false;
    std::optional<Instant> lastCallMeTaken_;
    // Set when a send was refused by a budget: the next try.
    std::optional<Instant> budgetRetry_;
    std::vector<Outstanding> outstanding_;
    TransactionKey key_;
    std::uint64_t probesMade_ = 0;
};

}  // namespace quintarel::wireguard
