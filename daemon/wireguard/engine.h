#pragma once

#include "daemon/wireguard/address.h"
#include "daemon/wireguard/allowed_ips.h"
#include "daemon/wireguard/cookie.h"
#include "daemon/wireguard/drop.h"
#include "daemon/wireguard/fan_out.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/handshake_limiter.h"
#include "daemon/wireguard/peer.h"
#include "daemon/wireguard/route_report.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The WireGuard device without I/O. The layer around it owns the TUN adapter and the UDP socket and
// feeds the engine what they deliver, with the time; the engine answers with what to send and what
// to deliver, and tells when it next wants tick().
//
// Flow:
//  1. fromTun: the destination address picks the peer (longest allowed-IP prefix); the packet joins
//     the peer's queue; with a usable session the queue is sealed and sent, else a handshake starts
//     and the queue waits for it. With fan-out on (fan_out.h), an IPv4 broadcast or multicast packet
//     that its token bucket admits joins the queue of every peer instead, but for dormant peers
//     (peer.h).
//  2. fromNetwork: with a relay (setRelay), a datagram from an address that is neither the relay nor
//     a candidate of its peer is dropped first, but for transport messages of a peer with candidates,
//     which are opened and taken only when they are a probe (a ping may come from a peer-reflexive
//     address). Handshake messages need a valid mac1, and under load a valid mac2 (otherwise a
//     cookie reply answers them), but for those from the relay; initiations then pass a token bucket
//     per source address, or the relay's (handshake_limiter.h), before any Diffie-Hellman work, and
//     those from the relay a bucket per peer once they prove their peer; transport messages are
//     opened with the session their receiver index names, pass the replay window, and are delivered
//     if their source address belongs to the peer, whatever their destination (a broadcast is
//     delivered as it is, within that peer's bucket when fan-out is on). A probe (probe.h) goes to
//     the peer's path selector and never to the adapter. Every authenticated datagram of a peer
//     without candidates moves its endpoint to its source, which with a relay is always the relay; a
//     peer with candidates keeps the relay as its endpoint, and its path selector picks where its
//     transport goes.
//  3. tick: the peer timers (handshake retry, keepalives, rekey, zeroing of keys), the probes that the
//     path selectors want, and the fan-out's summary of drops. A handshake that gives up drops the
//     packets waiting for it.
// Whatever is refused on the way is counted by its reason (drop.h), and the counts since the last
// such line are logged at the first refusal after a minute without a line (broadcast and multicast
// over the limit excepted: the fan-out logs those).
// Everything runs on the caller's thread. Sealing and opening (keypair.h) depend only on a keypair and
// a counter, so they can move to workers later (each with cipher contexts of its own), with the
// counter assigned and the replay window consulted here in each peer's order.
namespace quintarel::wireguard {

struct Datagram {
    Endpoint destination;
    std::vector<std::uint8_t> bytes;
};

// What the engine asks of the I/O around it, in order.
struct Actions {
    std::vector<Datagram> datagrams;
    std::vector<std::vector<std::uint8_t>> packets;
    // Lines about peers and handshakes for the log, written by the caller once it holds no lock; they
    // never carry a secret.
    std::vector<std::string> logLines;
};

class Engine {
public:
    struct Options {
        std::size_t mtu = 1360;
        // IP packets kept per peer while a handshake is under way; the oldest go first.
        std::size_t queueLimit = 1024;
        // Wall time for handshake timestamps and the time of the last handshake; system time if empty.
        std::function<std::chrono::system_clock::time_point()> wallClock;
        // Broadcast and multicast to every peer; without it they match no peer, as in plain WireGuard.
        std::optional<FanOutOptions> fanOut;
        // Peers held at most: a room has 254 members, so twice the 253 others leaves room for members
        // who left and are not removed yet. It bounds the memory of peers nobody removes.
        std::size_t maxPeers = 512;
        // The timers and bounds of direct paths (path_selector.h).
        PathOptions paths;
        // Pings and pongs of all peers together.
        TokenRate probes = TokenRate::perSecond(200, 200);
    };

    explicit Engine(Options options);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

    // Configuration.
    bool hasPrivateKey() const { return hasPrivateKey_; }
    const Key& privateKey() const { return identity_.privateKey; }
    const Key& publicKey() const { return identity_.publicKey; }
    // An all-zero key removes the identity. A peer with the new public key is removed.
    void setPrivateKey(const Key& privateKey);
    std::uint16_t listenPort() const { return listenPort_; }
    void setListenPort(std::uint16_t port) { listenPort_ = port; }
    std::uint32_t fwmark() const { return fwmark_; }
    void setFwmark(std::uint32_t mark) { fwmark_ = mark; }

    Peer* findPeer(const Key& publicKey);
    // The peer of `publicKey`, made if needed; null when that would exceed maxPeers.
    Peer* addPeer(const Key& publicKey);
    std::size_t maxPeers() const { return options_.maxPeers; }
    void removePeer(const Key& publicKey);
    void removeAllPeers();
    const std::map<Key, std::unique_ptr<Peer>>& peers() const { return peers_; }
    // While the engine runs, turning the keepalive on sends one at once.
    void setPersistentKeepalive(Peer& peer, std::uint16_t seconds, Instant now, Actions& out);
    void addAllowedIp(Peer& peer, const Prefix& prefix);
    void clearAllowedIps(Peer& peer);
    std::vector<Prefix> allowedIpsOf(const Peer& peer) const;
    // The relay that the peers' datagrams come through, or none. With one, a peer's datagrams are
    // taken only from the relay and from the peer's candidates and peer-reflexive addresses
    // (Peer::candidates), so its endpoint never moves elsewhere, and the relay's initiations are
    // limited per peer rather than by their one address. Without one, any source that authenticates
    // is taken and becomes the peer's endpoint, as in plain WireGuard.
    void setRelay(std::optional<Endpoint> relay) { relay_ = relay; }
    const std::optional<Endpoint>& relay() const { return relay_; }
    // Replaces the candidates of `peer` (Peer::candidates), leaving out the relay and the peer's
    // endpoint. None makes it a plain WireGuard peer again, on its endpoint.
    void setCandidates(Peer& peer, std::vector<Endpoint> candidates, Instant now);
    std::vector<PeerRoute> routes() const;
    NatMapping natMapping() const;

    // The device goes up: peers with a persistent keepalive send one.
    void start(Instant now, Actions& out);

    // A datagram from `source`. `underLoad` asks for cookies before any handshake work.
    void fromNetwork(const Endpoint& source, ByteView datagram, Instant now, bool underLoad, Actions& out);
    // An IP packet read from the TUN adapter.
    void fromTun(ByteView packet, Instant now, Actions& out);
    // Runs the timers that are due.
    void tick(Instant now, Actions& out);
    std::optional<Instant> nextDeadline() const;
    // Broadcast and multicast packets sent to the peers and dropped over the limits; null without fan-out.
    const FanOut* fanOut() const { return fanOut_ ? &*fanOut_ : nullptr; }
    // Every refusal since the engine was made, those of removed peers included.
    const DropCounts& drops() const { return drops_; }
    // Receiver indices in use: one per session and per handshake we started.
    std::size_t indexCount() const { return indices_.size(); }

private:
    struct IndexEntry {
        Peer* peer = nullptr;
        // The session this index receives with; null while it names a handshake we started.
        Keypair* keypair = nullptr;
    };

    static void log(Actions& out, std::string message);
    // Counts `count` refusals for `reason`, also in `peer` when there is one, and may log the summary.
    void drop(Drop reason, Peer* peer, Instant now, Actions& out, std::uint64_t count = 1);
    std::chrono::system_clock::time_point wallNow() const;

    std::uint32_t newIndex(Peer& peer);
    void dropIndex(std::uint32_t index);
    void retire(std::shared_ptr<Keypair>& slot);
    void clearSessions(Peer& peer);

    bool fromRelay(const Endpoint& source) const { return relay_ && source == *relay_; }
    // Whether `source` is the way through the relay for `peer`: the relay, or without one its endpoint.
    bool relayPathOf(const Peer& peer, const Endpoint& source) const;
    // Whether `source` may carry the datagrams of `peer`, or of some peer when it is null.
    bool pathAllowed(const Peer* peer, const Endpoint& source) const;

    bool macsAccepted(const Endpoint& source, ByteView datagram, std::uint32_t sender, Instant now, bool underLoad,
                      Actions& out);
    void receiveInitiation(const Endpoint& source, ByteView datagram, const Initiation& message, Instant now,
                           Actions& out);
    void receiveResponse(const Endpoint& source, ByteView datagram, const Response& message, Instant now,
                         Actions& out);
    void receiveCookieReply(const Endpoint& source, const CookieReply& message, Instant now, Actions& out);
    void receiveTransport(const Endpoint& source, ByteView datagram, const TransportHeader& header, Instant now,
                          Actions& out);
    bool broadcastAdmitted(Peer& peer, Instant now, Actions& out);
    void authenticatedFrom(Peer& peer, const Endpoint& source, std::size_t size, Instant now);
    void receiveProbe(Peer& peer, const Endpoint& source, ByteView plaintext, Instant now, Actions& out);
    // Logs the path of `peer` when it changed since `changes`.
    void pathChanged(Peer& peer, std::uint64_t changes, Actions& out);

    void sendToEveryPeer(ByteView packet, Instant now, Actions& out);
    // Handshake initiations: always the peer's endpoint, which is the relay when there is one.
    void send(Peer& peer, std::vector<std::uint8_t> bytes, Actions& out);
    void sendTo(Peer& peer, const Endpoint& destination, std::vector<std::uint8_t> bytes, Actions& out);
    // Transport: the peer's endpoint, or what its path selector chose.
    void sendTransport(Peer& peer, std::vector<std::uint8_t> bytes, Actions& out);
    void sendProbe(Peer& peer, const ProbeToSend& probe, Instant now, Actions& out);
    void runPaths(Peer& peer, Instant now, Actions& out);
    void enqueue(Peer& peer, std::vector<std::uint8_t> packet, bool broadcast, Instant now, Actions& out);
    void dropQueued(Peer& peer, std::deque<Peer::Queued>::iterator packet, Instant now, Actions& out);
    void sendQueued(Peer& peer, Instant now, Actions& out);
    void sendKeepalive(Peer& peer, Instant now, Actions& out);
    void initiateHandshake(Peer& peer, Instant now, bool retry, Actions& out);
    // One initiation, without retries, for a dormant peer, at most once every kDormantWakeInterval.
    void wake(Peer& peer, Instant now, Actions& out);
    void runTimers(Peer& peer, Instant now, Actions& out);

    // Timer events, named after what happened.
    void dataSent(Peer& peer, Instant now);
    void dataReceived(Peer& peer, Instant now);
    void authenticatedSent(Peer& peer, Instant now);
    void authenticatedReceived(Peer& peer, Instant now);
    void handshakeComplete(Peer& peer, Instant now);
    void sessionDerived(Peer& peer, Instant now);
    void armRetransmit(Peer& peer, Instant now);

    Options options_;
    Identity identity_;
    bool hasPrivateKey_ = false;
    CookieChecker cookieChecker_;
    HandshakeLimiter limiter_;
    std::uint16_t listenPort_ = 0;
    std::uint32_t fwmark_ = 0;
    std::optional<Endpoint> relay_;
    // Every peer's candidates, so that a source no peer lists is refused at once; and how many peers
    // have candidates, whose pings may come from elsewhere.
    std::multiset<Endpoint> candidates_;
    std::size_t peersWithCandidates_ = 0;
    TokenBucket probeBudget_;
    // The address each peer's last direct pong said we were seen from.
    std::map<Key, Endpoint> observed_;
    bool running_ = false;
    std::map<Key, std::unique_ptr<Peer>> peers_;
    AllowedIps allowedIps_;
    std::unordered_map<std::uint32_t, IndexEntry> indices_;
    std::optional<FanOut> fanOut_;
    DropCounts drops_;
    DropCounts dropsSinceReport_;
    std::optional<Instant> lastDropReport_;
};

}  // namespace quintarel::wireguard
