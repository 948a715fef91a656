#pragma once

#include "common/result.h"
#include "tests/window/child_process.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quintarel::gui::testing {

// An Xvfb display of the test's own, on a display number that Xvfb finds free itself.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::string& xvfb, const std::string& logFile);

    // ":N", or nothing when Xvfb did not start.
    const std::optional<std::string>& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::optional<std::string> name_;
};

// WebKitWebDriver on a loopback port, with the environment that the programs it starts inherit.
class WebDriverServer {
public:
    WebDriverServer(const std::string& driver, const std::map<std::string, std::string>& environment,
                    const std::string& logFile);

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }

private:
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// One WebDriver session: the program under test, started by the driver with automation allowed.
class WebDriverSession {
public:
    explicit WebDriverSession(int port);
    ~WebDriverSession();

    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    Status start(const std::string& binary, const std::vector<std::string>& args);

    // Runs `script` as a function body in the page and returns its value.
    Result<nlohmann::json> execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

    // Runs `script` with a callback as its last argument (`done`) and returns the value passed to it.
    Result<nlohmann::json> executeAsync(const std::string& script);

    // Runs `script` again until it returns a truthy value; that value, or an error after `seconds`.
    Result<nlohmann::json> waitFor(const std::string& script, int seconds);

    // The window's content as PNG bytes.
    Result<std::string> screenshot();

    // Closes the window, which ends the program by itself.
    Status closeWindow();

    // Ends the session; the driver stops the program if it still runs. Also done by the destructor.
    Status end();

private:
    Result<nlohmann::json> request(const std::string& method, const std::string& path, const nlohmann::json& body);

    int port_;
    std::string id_;
};

}  // namespace quintarel::gui::testing
