#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace quintarel::gui {

// Hands tasks from any thread to the thread that runs a GLib main context (GTK's, by default), where
// every GTK and WebKit call must happen. Tasks run in the order they were posted. After close(), new
// tasks are dropped and queued ones are discarded, so nothing runs against a window that is gone.
class MainThread {
public:
    using Task = std::function<void()>;

    explicit MainThread(GMainContext* context = nullptr);
    ~MainThread();

    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Any thread.
    void post(Task task);

    // The main thread, once the loop has ended; also done by the destructor.
    void close();

private:
    static gboolean drain(gpointer self);

    GMainContext* context_;
    std::mutex mu_;
    std::deque<Task> queue_;
    GSource* scheduled_ = nullptr;  // the idle source that will drain the queue, while one is attached
    bool closed_ = false;
};

}  // namespace quintarel::gui
