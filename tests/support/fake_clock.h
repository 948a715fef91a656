#pragma once

#include "common/clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

namespace quintarel::testing {

// Time that moves only when the test moves it. A wait ends once time reaches its deadline (or its stop
// is requested); the test can see that a task waits, and move time to the deadline it waits for.
class FakeClock final : public Clock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mu_);
        return now_;
    }

    void waitUntil(TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mu_);
        const auto entry = deadlines_.insert(deadline);
        changed_.notify_all();
        changed_.wait(lock, stop, [&] { return now_ >= deadline; });
        deadlines_.erase(entry);
    }

    void advance(std::chrono::steady_clock::duration by) {
        {
            std::lock_guard lock(mu_);
            now_ += by;
        }
        changed_.notify_all();
    }

    // True when `outcome` holds; else moves time on to the earliest deadline still ahead, if a task
    // waits for one. Both in one hold of the clock, so no task reaches its next wait in between: time
    // never moves past the wait that follows the outcome. `outcome` must not read this clock.
    bool holdsOrAdvance(const std::function<bool()>& outcome) {
        {
            std::lock_guard lock(mu_);
            if (outcome()) {
                return true;
            }
            const auto next = deadlines_.upper_bound(now_);
            if (next == deadlines_.end()) {
                return false;
            }
            now_ = *next;
        }
        changed_.notify_all();
        return false;
    }

    // Waits, at most 10 seconds, until a task waits for a deadline still ahead: it can do nothing more
    // until time moves.
    bool awaitWaiter() {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return deadlines_.upper_bound(now_) != deadlines_.end(); });
    }

    // Whether any task waits on this clock.
    bool hasWaiters() const {
        std::lock_guard lock(mu_);
        return !deadlines_.empty();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable_any changed_;
    TimePoint now_{std::chrono::hours(1000)};
    std::multiset<TimePoint> deadlines_;
};

// A clock that moves on by `step` at every reading, so that an operation reading it twice sees two
// instants. A wait moves it on to its deadline.
class TickingClock final : public Clock {
public:
    explicit TickingClock(std::chrono::steady_clock::duration step) : step_(step) {}

    TimePoint now() const override {
        std::lock_guard lock(mu_);
        now_ += step_;
        return now_;
    }

    void waitUntil(TimePoint deadline, std::stop_token) override {
        std::lock_guard lock(mu_);
        now_ = std::max(now_, deadline);
    }

    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mu_);
        now_ += by;
    }

private:
    const std::chrono::steady_clock::duration step_;
    mutable std::mutex mu_;
    mutable TimePoint now_{std::chrono::hours(1000)};
};

}  // namespace quintarel::testing
