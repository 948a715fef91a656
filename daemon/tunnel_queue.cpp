#include "daemon/tunnel_queue.h"

#include "common/logger.h"
#include "common/text.h"

#include <exception>

namespace quintarel::daemon {

TunnelQueue::TunnelQueue() : thread_([this] { run(); }) {}

TunnelQueue::~TunnelQueue() {
    close();
}

void TunnelQueue::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void TunnelQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TunnelQueue::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;
        }
        std::move_only_function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            // A job's Responder, dropped unanswered, answers 500.
            logf("[Quintarel-DAEMON] Error en una operación del túnel: {}", escapedForLog(error.what()));
        }
        lock.lock();
    }
}

}  // namespace quintarel::daemon
