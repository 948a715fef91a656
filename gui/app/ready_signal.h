#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quintarel::gui {

// A one-shot signal: closed once, after which every wait returns at once.
class ReadySignal {
public:
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    // True when the signal was closed within `timeout`; a stop requested on `stop` ends the wait early.
    bool waitFor(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, stop, timeout, [this] { return closed_; });
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool closed_ = false;
};

}  // namespace quintarel::gui
