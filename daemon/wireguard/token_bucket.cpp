#include "daemon/wireguard/token_bucket.h"

#include <algorithm>

namespace quintarel::wireguard {

TokenBucket::TokenBucket(std::size_t perSecond, std::size_t burst)
    : cost_(std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::size_t>(perSecond, 1)),
      capacity_(cost_ * static_cast<long>(std::max<std::size_t>(burst, 1))),
      tokens_(capacity_) {}

bool TokenBucket::take(Instant now) {
    if (last_ && now > *last_) {
        tokens_ = std::min(capacity_, tokens_ + (now - *last_));
    }
    if (!last_ || now > *last_) {
        last_ = now;
    }
    if (tokens_ < cost_) {
        return false;
    }
    tokens_ -= cost_;
    return true;
}

}  // namespace quintarel::wireguard
