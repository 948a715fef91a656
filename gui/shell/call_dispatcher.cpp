#include "gui/shell/call_dispatcher.h"

#include "common/logger.h"

#include <system_error>
#include <utility>

namespace quintarel::gui {

CallDispatcher::CallDispatcher(BoundObject& app) : app_(app) {}

CallDispatcher::~CallDispatcher() {
    close();
}

void CallDispatcher::startup(EventEmitter emit) {
    start([this, emit = std::move(emit)] { app_.startup(emit); }, nullptr);
}

void CallDispatcher::dispatch(std::string method, nlohmann::json args, Done done) {
    auto work = [this, method = std::move(method), args = std::move(args), done] {
        done(app_.call(method, args));
    };
    start(std::move(work), done);
}

void CallDispatcher::start(std::function<void()> work, const Done& onRefused) {
    std::vector<std::thread> reaped;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        // Threads that have finished are joined here, so a long session does not pile them up.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->finished->load()) {
                reaped.push_back(std::move(it->thread));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([work = std::move(work), finished] {
                work();
                finished->store(true);
            });
            workers_.push_back({std::move(thread), std::move(finished)});
        } catch (const std::system_error& error) {
            logf("[ERROR] No se pudo iniciar un hilo para la llamada: {}", error.what());
            if (onRefused) {
                onRefused(fail("no se pudo iniciar la llamada"));
            }
        }
    }
    for (std::thread& thread : reaped) {
        thread.join();
    }
}

void CallDispatcher::close() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        workers.swap(workers_);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

}  // namespace quintarel::gui
