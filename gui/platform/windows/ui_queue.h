#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace quintarel::gui::windows {

// Hands tasks from any thread to the window's thread, where every web view call must happen: a posted
// window message asks the window to run what is queued. Tasks run in the order they were posted. After
// close(), new tasks are dropped and queued ones discarded, so nothing runs against a window that is gone.
class UiQueue {
public:
    // The window message that makes the window call run().
    static constexpr UINT kRunMessage = WM_APP + 1;

    // The window that runs the tasks; tasks posted before it is known wait for it.
    void attach(HWND window);

    // Any thread.
    void post(std::function<void()> task);

    // The window's thread, on kRunMessage.
    void run();

    // The window's thread.
    void close();

private:
    void schedule();

    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    HWND window_ = nullptr;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace quintarel::gui::windows
