#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

    // True when the signal was closed within `timeout`.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return closed_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace quintarel::gui
