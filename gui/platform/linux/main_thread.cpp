#include "gui/platform/linux/main_thread.h"

#include <utility>

namespace quintarel::gui {

MainThread::MainThread(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())) {}

MainThread::~MainThread() {
    close();
    g_main_context_unref(context_);
}

void MainThread::post(Task task) {
    std::lock_guard lock(mu_);
    if (closed_) {
        return;
    }
    queue_.push_back(std::move(task));
    if (scheduled_ == nullptr) {
        scheduled_ = g_idle_source_new();
        g_source_set_priority(scheduled_, G_PRIORITY_DEFAULT);
        g_source_set_callback(scheduled_, &MainThread::drain, this, nullptr);
        g_source_attach(scheduled_, context_);
    }
}

gboolean MainThread::drain(gpointer self) {
    auto& thread = *static_cast<MainThread*>(self);
    std::deque<Task> tasks;
    {
        std::lock_guard lock(thread.mu_);
        tasks.swap(thread.queue_);
        g_source_unref(thread.scheduled_);
        thread.scheduled_ = nullptr;
    }
    for (Task& task : tasks) {
        task();
    }
    return G_SOURCE_REMOVE;
}

void MainThread::close() {
    std::deque<Task> discarded;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        discarded.swap(queue_);
        if (scheduled_ != nullptr) {
            g_source_destroy(scheduled_);
            g_source_unref(scheduled_);
            scheduled_ = nullptr;
        }
    }
}

}  // namespace quintarel::gui
