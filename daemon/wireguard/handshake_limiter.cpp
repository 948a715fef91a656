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

// Tokens are kept as time: each initiation costs a second's share, and the bucket holds `burst` of them.
HandshakeLimiter::HandshakeLimiter(Options options)
    : cost_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::size_t>(options.perSecond, 1)),
      capacity_(cost_ * static_cast<long>(std::max<std::size_t>(options.burst, 1))),
      maxSources_(std::max<std::size_t>(options.maxSources, 1)) {}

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
        buckets_.emplace(key, Bucket{now, capacity_ - cost_});
        return true;
    }
    Bucket& bucket = found->second;
    bucket.tokens = std::min(capacity_, bucket.tokens + std::max(now - bucket.last, Instant::duration::zero()));
    bucket.last = now;
    if (bucket.tokens < cost_) {
        return false;
    }
    bucket.tokens -= cost_;
    return true;
}

// A bucket that has refilled completely says nothing a fresh one would not; at most once a second, so
// that a table full of busy sources is not scanned for every initiation.
void HandshakeLimiter::dropIdle(Instant now) {
    if (now < nextSweep_) {
        return;
    }
    nextSweep_ = now + kSweepInterval;
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= capacity_; });
}

}  // namespace quintarel::wireguard
