#pragma once

#include "common/instant.h"
#include "common/token_bucket.h"
#include "daemon/wireguard/address.h"

#include <cstddef>
#include <map>
#include <optional>

// Token buckets for handshake initiations, checked after mac1 and before the Diffie-Hellman work, so
// that one source cannot keep the engine busy with handshakes: one per source address (IPv6 sources
// count per /64, which is what one host can choose from freely), but for the relay.
//
// Every member of a room reaches this engine from the relay's one address, so a bucket of that
// address's own would let one member's initiations crowd out everybody else's. The relay has a
// bucket sized like the relay's own budget for a full room instead, which only a relay that ignores
// its budgets or someone sending with its address reaches; and its initiations then pass a bucket
// per peer, taken once the initiation has proved to come from that peer (engine.cpp).
namespace quintarel::wireguard {

class HandshakeLimiter {
public:
    struct Options {
        std::size_t perSecond = 20;
        std::size_t burst = 5;
        // Sources tracked at most; a new source past it is refused until idle ones are dropped.
        std::size_t maxSources = 4096;
        // The relay's budget for the handshakes of a full room of 254 (coordinator/room_limits.h):
        // 20 + 6 per member a second, 1,024 + 4 per member at once.
        std::size_t relayPerSecond = 1544;
        std::size_t relayBurst = 2040;
    };

    HandshakeLimiter() : HandshakeLimiter(Options{}) {}
    explicit HandshakeLimiter(Options options);

    // Whether an initiation from `source` may be worked on now; it takes a token when it may.
    bool allow(const IpAddress& source, Instant now);
    // The same for an initiation from the relay.
    bool allowRelayed(Instant now);
    // Whether one more initiation through the relay from the peer whose bucket is `peerBucket` (made
    // on first use, at the per-source rate) may be answered now.
    bool allowPeer(std::optional<TokenBucket>& peerBucket, Instant now);
    std::size_t sources() const { return buckets_.size(); }

private:
    void dropIdle(Instant now);

    TokenRate rate_;
    std::size_t maxSources_;
    std::map<IpAddress, TokenBucket> buckets_;
    TokenBucket relay_;
    Instant nextSweep_{};
};

}  // namespace quintarel::wireguard
