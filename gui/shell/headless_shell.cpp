#include "gui/shell/headless_shell.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

using nlohmann::json;

std::string dumpJson(const json& value) {
    // Invalid UTF-8 from a caller must not end the shell: it is replaced, not thrown.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes whole lines: output of concurrent calls and events never interleaves.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out) : out_(out) {}

    void write(const std::string& line) {
        std::lock_guard lock(mu_);
        out_ << line << '\n';
        out_.flush();
    }

private:
    std::mutex mu_;
    std::ostream& out_;
};

std::string replyLine(const json& id, const Result<json>& outcome) {
    if (outcome) {
        return "{\"id\":" + dumpJson(id) + ",\"result\":" + dumpJson(*outcome) + "}";
    }
    return "{\"id\":" + dumpJson(id) + ",\"error\":" + dumpJson(outcome.error()) + "}";
}

struct Request {
    json id;
    std::string method;
    json args;
};

// The id is echoed even when the rest of the line is wrong, so the caller can match the error.
Result<Request> parseRequest(const std::string& line, json& id) {
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) {
        return fail("la línea no es JSON válido");
    }
    if (!request.is_object()) {
        return fail("la línea debe ser un objeto JSON");
    }
    if (auto found = request.find("id"); found != request.end()) {
        id = *found;
    }
    auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        return fail("falta \"method\" o no es un texto");
    }
    json args = json::array();
    if (auto found = request.find("args"); found != request.end() && !found->is_null()) {
        if (!found->is_array()) {
            return fail("\"args\" debe ser una lista");
        }
        args = *found;
    }
    return Request{id, method->get<std::string>(), std::move(args)};
}

bool isBlank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

// The threads of the startup hook and of the calls. A thread that has finished is joined when the next
// one starts, so a long session does not keep one thread per call it ever made.
class Tasks {
public:
    void start(std::function<void()> work) {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), finished] {
            work();
            finished->store(true);
        });
        tasks_.push_back(Task{std::move(thread), std::move(finished)});
    }

    void joinAll() {
        for (auto& task : tasks_) {
            task.thread.join();
        }
        tasks_.clear();
    }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Task> tasks_;
};

}  // namespace

void runHeadlessShell(BoundObject& app, const LineSource& nextLine, std::ostream& out) {
    LineWriter writer(out);
    Tasks tasks;
    tasks.start([&app, &writer] {
        app.startup([&writer](const std::string& name, const json& data) {
            writer.write("{\"event\":" + dumpJson(name) + ",\"data\":" + dumpJson(data) + "}");
        });
    });

    while (std::optional<std::string> line = nextLine()) {
        if (isBlank(*line)) {
            continue;
        }
        json id;
        auto request = parseRequest(*line, id);
        if (!request) {
            writer.write(replyLine(id, fail(request.error())));
            continue;
        }
        tasks.start([&app, &writer, call = std::move(*request)] {
            writer.write(replyLine(call.id, app.call(call.method, call.args)));
        });
    }
    app.beginShutdown();
    tasks.joinAll();
    app.shutdown();
}

void runHeadlessShell(BoundObject& app, std::istream& in, std::ostream& out) {
    runHeadlessShell(
        app,
        [&in]() -> std::optional<std::string> {
            std::string line;
            if (!std::getline(in, line)) {
                return std::nullopt;
            }
            return line;
        },
        out);
}

}  // namespace quintarel::gui
