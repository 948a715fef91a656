#pragma once

#include "common/instant.h"
#include "common/token_bucket.h"
#include "daemon/wireguard/address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Broadcast and multicast over a virtual LAN: an IPv4 packet to the LAN's broadcast address, to
// 255.255.255.255 or to a multicast group (224.0.0.0/4) goes to every peer, so that programs that find
// each other on a LAN (games above all) do so across the tunnel. Each copy is an ordinary transport
// message. One token bucket caps what this device sends that way, so that one member cannot flood the
// others or the relay between them; a bucket per peer caps what each peer delivers here that way, so
// that an engine that ignores its own limit cannot flood this computer's programs either. What they
// drop is counted and reported in the log.
namespace quintarel::wireguard {

struct FanOutOptions {
    // The directed broadcast address of the LAN, such as 10.99.0.255.
    IpAddress lanBroadcast;
    // Broadcast and multicast packets a second, and how many may come at once.
    std::size_t perSecond = 50;
    std::size_t burst = 100;
    // What one peer may deliver here the same way: a peer's own limit, with room for what the network
    // or a handshake bunched together.
    std::size_t peerPerSecond = 50;
    std::size_t peerBurst = 200;
    // A first drop is logged at once; further drops are summed up in a line every reportInterval while
    // they go on.
    std::chrono::seconds reportInterval{60};
};

// Whether a packet to `destination` goes to every peer.
bool reachesEveryPeer(const IpAddress& destination, const IpAddress& lanBroadcast);

class FanOut {
public:
    explicit FanOut(FanOutOptions options);

    const FanOutOptions& options() const { return options_; }

    // Whether one more packet may go out now; counts it either way. A drop may return a log line.
    bool admit(Instant now, std::optional<std::string>& logLine);
    // Whether one more packet from a peer may be delivered now by that peer's bucket (made on first
    // use); counts drops. A drop may return a log line, to follow the peer's name.
    bool admitFrom(std::optional<TokenBucket>& peerBucket, Instant now, std::optional<std::string>& logLine);
    // The periodic summaries that are due.
    std::vector<std::string> report(Instant now);
    std::optional<Instant> nextReport() const;

    std::uint64_t sent() const { return sent_; }
    std::uint64_t dropped() const { return sending_.total; }
    std::uint64_t droppedFromPeers() const { return receiving_.total; }

private:
    // Drops of one direction; the summary is armed from the first drop after a quiet period until a
    // period passes without one.
    struct Drops {
        std::uint64_t total = 0;
        std::uint64_t sinceReport = 0;
        std::optional<Instant> nextReport;
    };
    // Counts a drop; true when it is the first after a quiet period.
    bool count(Drops& drops, Instant now);
    // Whether the summary of `drops` is due with drops to report; disarms it after a quiet period.
    bool due(Drops& drops, Instant now);

    FanOutOptions options_;
    TokenBucket bucket_;
    std::uint64_t sent_ = 0;
    Drops sending_;
    Drops receiving_;
};

}  // namespace quintarel::wireguard
