#include "common/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace quintarel {

namespace {

using std::chrono::nanoseconds;

// Far from the end of the clock's range, so that sums of a few of them and an instant cannot overflow.
constexpr nanoseconds kLongest = nanoseconds::max() / 4;

nanoseconds timeOf(double ns) {
    return nanoseconds(static_cast<nanoseconds::rep>(std::clamp(ns, 0.0, static_cast<double>(kLongest.count()))));
}

// No longer than the longest time shared by the burst, so that a bucket that never refills in practice
// (a rate of zero or close to it) still holds its whole burst; but never cut under a second, so that a
// burst of billions, as good as unlimited, does not speed up its rate.
nanoseconds intervalOf(const TokenRate& rate) {
    const double burst = std::ceil(std::max(rate.burst, 1.0));
    const nanoseconds slowest = burst < static_cast<double>(kLongest.count())
                                    ? kLongest / static_cast<nanoseconds::rep>(burst)
                                    : nanoseconds(1);
    return std::clamp(rate.interval, nanoseconds(1), std::max(slowest, nanoseconds(std::chrono::seconds(1))));
}

// The time `tokens` take to come back, one every `interval`. Whole tokens are counted in whole
// intervals, so that a burst is worth exactly as much as its tokens taken one by one.
nanoseconds worth(double tokens, nanoseconds interval) {
    if (!(tokens > 0)) {
        return nanoseconds::zero();
    }
    const double whole = std::floor(tokens);
    if (whole >= static_cast<double>(kLongest / interval)) {
        return kLongest;
    }
    const nanoseconds part = timeOf((tokens - whole) * static_cast<double>(interval.count()));
    return std::min(interval * static_cast<nanoseconds::rep>(whole) + part, kLongest);
}

}  // namespace

TokenRate TokenRate::perSecond(double tokens, double burst) {
    const double second = static_cast<double>(nanoseconds(std::chrono::seconds(1)).count());
    return TokenRate{tokens > 0 ? timeOf(second / tokens) : kLongest, burst};
}

TokenBucket::TokenBucket(TokenRate rate) : interval_(intervalOf(rate)), capacity_(worth(rate.burst, interval_)) {}

nanoseconds TokenBucket::missing(Instant now) const {
    return std::max(fullAt_, now) - now;
}

bool TokenBucket::take(Instant now) {
    return take(1, now);
}

bool TokenBucket::take(double tokens, Instant now) {
    const nanoseconds after = missing(now) + worth(tokens, interval_);
    if (after > capacity_) {
        return false;
    }
    fullAt_ = now + after;
    return true;
}

nanoseconds TokenBucket::wait(Instant now) const {
    return std::max(missing(now) + interval_ - capacity_, nanoseconds::zero());
}

bool TokenBucket::full(Instant now) const {
    return fullAt_ <= now;
}

void TokenBucket::charge(Instant now) {
    fullAt_ = now + std::min(missing(now) + interval_, kLongest);
}

void TokenBucket::add(double tokens, Instant now) {
    fullAt_ = now + std::max(missing(now) - worth(tokens, interval_), nanoseconds::zero());
}

void TokenBucket::setRate(TokenRate rate, Instant now) {
    // In nanoseconds, so that whole tokens held stay whole.
    const nanoseconds heldTime = capacity_ - missing(now);
    const double held = static_cast<double>(heldTime.count()) / static_cast<double>(interval_.count());
    interval_ = intervalOf(rate);
    capacity_ = worth(rate.burst, interval_);
    fullAt_ = now + (held >= 0 ? std::max(capacity_ - worth(held, interval_), nanoseconds::zero())
                               : std::min(capacity_ + worth(-held, interval_), kLongest));
}

}  // namespace quintarel
