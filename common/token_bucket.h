#pragma once

#include "common/instant.h"

#include <chrono>

namespace quintarel {

// How a token bucket fills: one token every `interval`, `burst` tokens held at most.
struct TokenRate {
    std::chrono::nanoseconds interval{std::chrono::seconds(1)};
    double burst = 1;

    // None comes back in practice when `tokens` is not above zero: see TokenBucket.
    static TokenRate perSecond(double tokens, double burst);
};

// A token bucket, full when made. It is kept as the instant it is full again, so that it refills
// without a timer and in whole nanoseconds: a token is worth its interval, and the burst the time an
// empty bucket takes to fill. That time is at most about 70 years, which is as good as forever: an
// interval is cut to those years shared by the burst (never under a second), so that a rate of zero
// keeps its whole burst, and a burst too long to count at its rate is cut to those years, which is as
// good as unlimited. Not locked: its owner's lock guards it.
class TokenBucket {
public:
    explicit TokenBucket(TokenRate rate);

    // Takes a token when one is there.
    bool take(Instant now);
    // Takes `tokens` at once when they are all there, none otherwise: work of many units paid at
    // once.
    bool take(double tokens, Instant now);
    // Takes a token whether or not one is there: a bucket without one owes it, and gives none until
    // its rate has paid back what it owes.
    void charge(Instant now);
    // How long until a token is there; zero when one is.
    std::chrono::nanoseconds wait(Instant now) const;
    bool full(Instant now) const;
    // Puts `tokens` in, up to the burst.
    void add(double tokens, Instant now);
    // Keeps the tokens held at `now`, up to the new burst, or owed, and fills at the new rate from then
    // on.
    void setRate(TokenRate rate, Instant now);

private:
    // How long until the bucket is full again.
    std::chrono::nanoseconds missing(Instant now) const;

    std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds capacity_;
    Instant fullAt_ = Instant::min();
};

}  // namespace quintarel
