#pragma once

#include "common/result.h"
#include "gui/shell/bound_object.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui {

// Runs the bound object's startup hook and every page call on threads of their own, so that a slow
// call never holds up the window or another call. close() waits for all of them.
class CallDispatcher {
public:
    // Receives a call's result on the worker thread that ran it.
    using Done = std::function<void(Result<nlohmann::json>)>;

    explicit CallDispatcher(BoundObject& app);
    ~CallDispatcher();

    CallDispatcher(const CallDispatcher&) = delete;
    CallDispatcher& operator=(const CallDispatcher&) = delete;

    // Runs app.startup(emit) on a thread of its own.
    void startup(EventEmitter emit);

    // Runs app.call(method, args) on a thread of its own and hands the result to `done` there. Refused
    // silently once closed.
    void dispatch(std::string method, nlohmann::json args, Done done);

    // Waits for the startup hook and every call; later calls are refused.
    void close();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void start(std::function<void()> work, const Done& onRefused);

    BoundObject& app_;
    std::mutex mu_;
    std::vector<Worker> workers_;
    bool closed_ = false;
};

}  // namespace quintarel::gui
