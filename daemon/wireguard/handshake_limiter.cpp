#include "daemon/wireguard/handshake_limiter.h"

#include <algorithm>
#include <iterator>

namespace quintarel::wireguard {
namespace {

constexpr std::chrono::seconds kSweepInterval{1};

IpAddress sourceKey(const IpAddress& source) {
    IpAddress key = source;
    if (key.v6) {
        std::fill(key.bytes.begin() + 8, key.bytes.end(), 0);
    }
    return key;
}

}  // namespace

HandshakeLimiter::HandshakeLimiter(Options options)
    : rate_(TokenRate::perSecond(static_cast<double>(std::max<std::size_t>(options.perSecond, 1)),
                                 static_cast<double>(std::max<std::size_t>(options.burst, 1)))),
      maxSources_(std::max<std::size_t>(options.maxSources, 1)),
      relay_(TokenRate::perSecond(static_cast<double>(std::max<std::size_t>(options.relayPerSecond, 1)),
                                  static_cast<double>(std::max<std::size_t>(options.relayBurst, 1)))) {}

bool HandshakeLimiter::allow(const IpAddress& source, Instant now) {
    IpAddress key = sourceKey(source);
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= maxSources_) {
            dropIdle(now);
            if (buckets_.size() >= maxSources_) {
                return false;
            }
        }
        found = buckets_.emplace(key, TokenBucket(rate_)).first;
    }
    return found->second.take(now);
}

bool HandshakeLimiter::allowRelayed(Instant now) {
    return relay_.take(now);
}

bool HandshakeLimiter::allowPeer(std::optional<TokenBucket>& peerBucket, Instant now) {
    if (!peerBucket) {
        peerBucket.emplace(rate_);
    }
    return peerBucket->take(now);
}

// A bucket that has refilled completely says nothing a fresh one would not; at most once a second, so
// that a table full of busy sources is not scanned for every initiation.
void HandshakeLimiter::dropIdle(Instant now) {
    if (now < nextSweep_) {
        return;
    }
    nextSweep_ = now + kSweepInterval;
    std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(now); });
}

}  // namespace quintarel::wireguard
