#include "gui/platform/windows/ui_queue.h"

#include <utility>

namespace quintarel::gui::windows {

void UiQueue::attach(HWND window) {
    std::lock_guard lock(mu_);
    window_ = window;
    schedule();
}

void UiQueue::post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (closed_) {
        return;
    }
    queue_.push_back(std::move(task));
    schedule();
}

// With mu_ held: one posted message at a time drains the whole queue.
void UiQueue::schedule() {
    if (scheduled_ || window_ == nullptr || queue_.empty()) {
        return;
    }
    scheduled_ = ::PostMessageW(window_, kRunMessage, 0, 0) != 0;
}

void UiQueue::run() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(mu_);
        scheduled_ = false;
        tasks.swap(queue_);
    }
    for (auto& task : tasks) {
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return;
            }
        }
        task();
    }
}

void UiQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    window_ = nullptr;
    queue_.clear();
}

}  // namespace quintarel::gui::windows
