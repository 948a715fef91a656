#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// Sends one named event with its one argument to the page.
using EventEmitter = std::function<void(const std::string& name, const nlohmann::json& data)>;

// What a shell (the window or the headless JSON-lines loop) needs of the object it binds: its hooks and
// one entry point for every method the page may call. Calls may arrive on several threads at once.
class BoundObject {
public:
    virtual ~BoundObject() = default;

    // Runs once, on a thread of its own, while the page loads; `emit` stays valid until `shutdown`.
    virtual void startup(EventEmitter emit) = 0;

    // Runs once, first on the shell's way out, before the shell waits for the calls under way: cancels
    // what a call may be waiting for, so that the wait is short.
    virtual void beginShutdown() {}

    // Runs once, on the shell's way out, after every call has returned.
    virtual void shutdown() = 0;

    // One page call: the method's name and its arguments as a JSON array. The result is the method's
    // JSON object; an error means the call itself could not be made (unknown method, wrong arguments).
    virtual Result<nlohmann::json> call(std::string_view method, const nlohmann::json& args) = 0;
};

}  // namespace quintarel::gui
