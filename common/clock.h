#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quintarel {

// Where a program reads the time and waits for it: the coordinator's room expiry and relay index
// ageing, the session client's polling, watches and tunnel checks. Tests move a fake one instead of
// waiting.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // For what must count across restarts, as a room's lifetime. A fake clock's own time serves for both.
    virtual std::chrono::system_clock::time_point wallNow() const {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(now().time_since_epoch()));
    }
    // Returns once `deadline` has come, or earlier when a stop is requested on `stop`.
    virtual void waitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }

    void waitUntil(TimePoint deadline, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        wake.wait_until(lock, stop, deadline, [] { return false; });
    }
};

}  // namespace quintarel
