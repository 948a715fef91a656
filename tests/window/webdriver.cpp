/*
 * Starts the display and the driver, then sends WebDriver commands as JSON over HTTP. Neither
 * process counts as ready before it answers: Xvfb writes its display number to a pipe, and the
 * driver must return 200 for /status. Session commands go through request, which turns transport
 * errors, unreadable answers and other statuses into a failed Result. start has to succeed first,
 * as the later commands build their paths from id_.
 */
#include "tests/window/webdriver.h"

#include "common/encoding.h"

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quintarel::gui::testing {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Bounds on waits for programs to start or pages to settle; generous, as ASan builds are slow. Only a
// broken build ever waits this long.
constexpr int kStartSeconds = 60;

// Follows JavaScript's idea of truth: null, false, 0 and "" are false, while arrays and objects
// are true even when empty.
bool truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return true;
}

}  // namespace

VirtualDisplay::VirtualDisplay(const std::string& xvfb, const std::string& logFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // With -displayfd Xvfb picks a free display itself and reports it, so parallel runs do not
    // collide. The parent closes its copy of the write end right after the start; otherwise a dead
    // Xvfb would never show as end of file.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                                 "1600x900x24"},
        std::map<std::string, std::string>{}, std::vector<int>{fds[1]}, logFile);
    ::close(fds[1]);
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(kStartSeconds);
    while (process_->started() && Clock::now() < deadline) {
        pollfd readable{fds[0], POLLIN, 0};
        // Wakes every 200 ms without data, so the deadline is still checked.
        if (::poll(&readable, 1, 200) <= 0) {
            continue;
        }
        char c = 0;
        if (::read(fds[0], &c, 1) != 1) {
            break;
        }
        // The newline marks the number as complete: "99\n" gives ":99". If Xvfb ends before
        // writing it, name_ stays empty.
        if (c == '\n') {
            name_ = ":" + number;
            break;
        }
        number += c;
    }
    ::close(fds[0]);
}

WebDriverServer::WebDriverServer(const std::string& driver, const std::map<std::string, std::string>& environment,
                                 const std::string& logFile) {
    // The port was free a moment ago; another attempt covers losing it in between.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        int port = freeLoopbackPort();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{driver, "--port=" + std::to_string(port), "--host=127.0.0.1"}, environment,
            std::vector<int>{}, logFile);
        httplib::Client client("127.0.0.1", port);
        // Each attempt gets the full time. After three failures port_ is still 0.
        auto deadline = Clock::now() + std::chrono::seconds(kStartSeconds);
        while (process_->started() && Clock::now() < deadline) {
            if (auto response = client.Get("/status"); response && response->status == 200) {
                port_ = port;
                break;
            }
            // A wait of 0 seconds only looks. An ended driver moves on to the next port without
            // using up the deadline.
            if (process_->wait(0).has_value()) {
                break;  // it ended: the port was taken
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

WebDriverSession::WebDriverSession(int port) : port_(port) {}

WebDriverSession::~WebDriverSession() {
    // An id means the session is still open. A destructor cannot report a failure, so the result
    // is dropped.
    if (!id_.empty()) {
        (void)end();
    }
}

Result<json> WebDriverSession::request(const std::string& method, const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    // The driver answers only when the command is done, and starting a program or running a script
    // can take long.
    client.set_read_timeout(kStartSeconds, 0);
    client.set_write_timeout(kStartSeconds, 0);
    httplib::Result response = method == "GET"      ? client.Get(path.c_str())
                               : method == "DELETE" ? client.Delete(path.c_str())
                                                    : client.Post(path.c_str(), body.dump(), "application/json");
    if (!response) {
        return fail(method + " " + path + ": " + httplib::to_string(response.error()));
    }
    json answer = json::parse(response->body, nullptr, false);
    // Failed commands carry their details under "value" too, so the body is parsed before the
    // status is looked at. contains is also false for anything that is not an object.
    if (answer.is_discarded() || !answer.contains("value")) {
        return fail(method + " " + path + ": unreadable answer " + response->body);
    }
    if (response->status != 200) {
        return fail(method + " " + path + ": " + answer["value"].dump());
    }
    return answer["value"];
}

Status WebDriverSession::start(const std::string& binary, const std::vector<std::string>& args) {
    json capabilities = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    Result<json> value = request("POST", "/session", capabilities);
    if (!value) {
        return fail(value.error());
    }
    id_ = value->value("sessionId", "");
    if (id_.empty()) {
        return fail("no session id in " + value->dump());
    }
    return {};
}

Result<json> WebDriverSession::execute(const std::string& script, const json& args) {
    return request("POST", "/session/" + id_ + "/execute/sync", {{"script", script}, {"args", args}});
}

Result<json> WebDriverSession::executeAsync(const std::string& script) {
    // The driver adds its callback as the last argument. Naming it done lets the script finish the
    // command by calling it.
    std::string body = "const done = arguments[arguments.length - 1];\n" + script;
    return request("POST", "/session/" + id_ + "/execute/async", {{"script", body}, {"args", json::array()}});
}

Result<json> WebDriverSession::waitFor(const std::string& script, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string last;
    // A failed script counts as not yet true, because the page may still be loading; its error is
    // kept for the final message. With 0 seconds the script is not run at all.
    while (Clock::now() < deadline) {
        Result<json> value = execute(script);
        if (value && truthy(*value)) {
            return value;
        }
        last = value ? value->dump() : value.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("still not true: " + script + " (last: " + last + ")");
}

Result<std::string> WebDriverSession::screenshot() {
    Result<json> value = request("GET", "/session/" + id_ + "/screenshot", nullptr);
    if (!value) {
        return fail(value.error());
    }
    if (!value->is_string()) {
        return fail("screenshot is not text");
    }
    std::optional<Bytes> png = fromBase64(value->get<std::string>());
    if (!png) {
        return fail("screenshot is not Base64");
    }
    return std::string(png->begin(), png->end());
}

Status WebDriverSession::closeWindow() {
    // id_ is kept, so the destructor still ends the session after its window is closed.
    Result<json> value = request("DELETE", "/session/" + id_ + "/window", nullptr);
    if (!value) {
        return fail(value.error());
    }
    return {};
}

Status WebDriverSession::end() {
    Result<json> value = request("DELETE", "/session/" + id_, nullptr);
    // Cleared even when the request failed, so the destructor does not try a second time.
    id_.clear();
    if (!value) {
        return fail(value.error());
    }
    return {};
}

}  // namespace quintarel::gui::testing
