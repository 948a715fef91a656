#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace quintarel::gui {

// How many times a page whose web process keeps dying is loaded again: at most `limit` reloads
// within any `window` of time. A page that crashes at every load would otherwise be reloaded for
// ever, the window flickering and the machine busy.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;

    ReloadBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // Whether a reload at `now` is within the budget; one that is counts against it.
    bool allow(Clock::time_point now) {
        while (!reloads_.empty() && now - reloads_.front() >= window_) {
            reloads_.pop_front();
        }
        if (reloads_.size() >= limit_) {
            return false;
        }
        reloads_.push_back(now);
        return true;
    }

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> reloads_;
};

}  // namespace quintarel::gui
