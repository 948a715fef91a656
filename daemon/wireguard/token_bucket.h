#pragma once

#include "daemon/wireguard/cookie.h"

#include <chrono>
#include <cstddef>
#include <optional>

// One token bucket: `perSecond` tokens a second, at most `burst` kept, full at the start.
namespace quintarel::wireguard {

class TokenBucket {
public:
    TokenBucket(std::size_t perSecond, std::size_t burst);

    // Takes a token when one is there.
    bool take(Instant now);

private:
    std::chrono::nanoseconds cost_;
    std::chrono::nanoseconds capacity_;
    // Tokens are kept as time: each costs a second's share.
    std::chrono::nanoseconds tokens_;
    std::optional<Instant> last_;
};

}  // namespace quintarel::wireguard
