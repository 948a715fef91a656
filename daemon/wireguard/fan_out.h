#pragma once

#include "daemon/wireguard/address.h"
#include "daemon/wireguard/cookie.h"
#include "daemon/wireguard/token_bucket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Broadcast and multicast over a virtual LAN: an IPv4 packet to the LAN's broadcast address, to
// 255.255.255.255 or to a multicast group (224.0.0.0/4) goes to every peer, so that programs that find
// each other on a LAN (games above all) do so across the tunnel. Each copy is an ordinary transport
// message. One token bucket caps what this device sends that way, so that one member cannot flood the
// others or the relay between them; what it drops is counted and reported in the log.
namespace quintarel::wireguard {

struct FanOutOptions {
    // The directed broadcast address of the LAN, such as 10.99.0.255.
    IpAddress lanBroadcast;
    // Broadcast and multicast packets a second, and how many may come at once.
    std::size_t perSecond = 50;
    std::size_t burst = 100;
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
    // The periodic summary once it is due.
    std::optional<std::string> report(Instant now);
    std::optional<Instant> nextReport() const { return nextReport_; }

    std::uint64_t sent() const { return sent_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    FanOutOptions options_;
    TokenBucket bucket_;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedSinceReport_ = 0;
    // Armed from the first drop after a quiet period until a period passes without one.
    std::optional<Instant> nextReport_;
};

}  // namespace quintarel::wireguard
