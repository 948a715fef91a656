#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quintarel::daemon {

// Runs the tunnel operations one after another, in the order posted, on a thread of its own. A job
// that throws is logged and the next one runs.
class TunnelQueue {
public:
    TunnelQueue();
    // close().
    ~TunnelQueue();
    TunnelQueue(const TunnelQueue&) = delete;
    TunnelQueue& operator=(const TunnelQueue&) = delete;

    // Only before close().
    void post(std::move_only_function<void()> job);

    // Runs what is queued, then ends the thread.
    void close();

private:
    void run();

    std::mutex mu_;
    std::condition_variable wake_;
    bool closed_ = false;
    std::deque<std::move_only_function<void()>> jobs_;
    std::thread thread_;
};

}  // namespace quintarel::daemon
