#pragma once

#include "daemon/wireguard/address.h"
#include "daemon/wireguard/cookie.h"

#include <chrono>
#include <cstddef>
#include <map>

// A token bucket per source address for handshake initiations, checked after mac1 and before the
// Diffie-Hellman work, so that one source cannot keep the engine busy with handshakes. IPv6 sources
// count per /64, which is what one host can choose from freely.
namespace quintarel::wireguard {

class HandshakeLimiter {
public:
    struct Options {
        std::size_t perSecond = 20;
        std::size_t burst = 5;
        // Sources tracked at most; a new source past it is refused until idle ones are dropped.
        std::size_t maxSources = 4096;
    };

    HandshakeLimiter() : HandshakeLimiter(Options{}) {}
    explicit HandshakeLimiter(Options options);

    // Whether an initiation from `source` may be worked on now; it takes a token when it may.
    bool allow(const IpAddress& source, Instant now);
    std::size_t sources() const { return buckets_.size(); }

private:
    struct Bucket {
        Instant last;
        std::chrono::nanoseconds tokens{};
    };

    void dropIdle(Instant now);

    std::chrono::nanoseconds cost_;
    std::chrono::nanoseconds capacity_;
    std::size_t maxSources_;
    std::map<IpAddress, Bucket> buckets_;
    Instant nextSweep_{};
};

}  // namespace quintarel::wireguard
