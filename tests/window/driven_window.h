#pragma once

// A display and a WebDriver of the test's own, for tests that drive a real window.
#include "tests/window/child_process.h"
#include "tests/window/webdriver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui::testing {

inline constexpr int kSettleSeconds = 60;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The name of the running test, for its artifacts.
inline std::string testName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Creates the directory on each call, so a caller can open the returned path for writing straight
// away.
inline std::string artifact(const std::string& name) {
    std::filesystem::create_directories(QUINTAREL_TEST_ARTIFACTS);
    return std::string(QUINTAREL_TEST_ARTIFACTS) + "/" + name;
}

// Starts Xvfb and WebKitWebDriver; the programs the driver starts see the display, and data, cache and
// runtime directories of the test's own.
class DrivenWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::optional<std::string> xvfb = findProgram("Xvfb");
        std::optional<std::string> driver = findProgram("WebKitWebDriver");
        if (!xvfb || !driver) {
            std::string missing = "needs Xvfb and WebKitWebDriver (packages xvfb, webkit2gtk-driver; scripts/setup)";
            if (std::getenv("CI") != nullptr) {
                FAIL() << missing;
            }
            GTEST_SKIP() << missing;
        }
        ASSERT_FALSE(dir_.path().empty());
        display_ = std::make_unique<VirtualDisplay>(*xvfb, artifact(testName() + ".xvfb.log"));
        ASSERT_TRUE(display_->name().has_value()) << "Xvfb did not start";

        std::string runtime = (dir_.path() / "run").string();
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        environment_ = {
            {"DISPLAY", *display_->name()},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"XDG_RUNTIME_DIR", runtime},
            {"NO_AT_BRIDGE", "1"},
        };
        for (const auto& [name, value] : extraEnvironment()) {
            environment_[name] = value;
        }
        driver_ = *driver;
        driverLog_ = artifact(testName() + ".log");
        std::filesystem::remove(driverLog_);
        server_ = std::make_unique<WebDriverServer>(driver_, environment_, driverLog_);
        ASSERT_TRUE(server_->ready()) << "WebKitWebDriver did not start; see " << driverLog_;
    }

    // More variables for the driver and the programs it starts.
    virtual std::map<std::string, std::string> extraEnvironment() { return {}; }

    // Starts `binary` with `args` in a new session and waits until `readyScript` holds in its page.
    std::unique_ptr<WebDriverSession> openProgram(const std::string& binary, const std::vector<std::string>& args,
                                                  const std::string& readyScript) {
        auto session = std::make_unique<WebDriverSession>(server_->port());
        Status started = session->start(binary, args);
        if (!started) {
            // The driver picks a free port for the program's inspector before the program binds it,
            // and another process of a busy machine can take it in between ("Address already in use"
            // in the driver's log), which hangs the start: once more, on a new driver.
            session.reset();
            server_ = std::make_unique<WebDriverServer>(driver_, environment_, driverLog_);
            session = std::make_unique<WebDriverSession>(server_->port());
            started = session->start(binary, args);
        }
        EXPECT_TRUE(started.has_value()) << started.error();
        if (!started) {
            return nullptr;
        }
        Result<nlohmann::json> ready = session->waitFor(readyScript, kSettleSeconds);
        EXPECT_TRUE(ready.has_value()) << ready.error();
        return session;
    }

    void keepScreenshot(WebDriverSession& session, const std::string& name) {
        Result<std::string> png = session.screenshot();
        ASSERT_TRUE(png.has_value()) << png.error();
        // The eight-byte PNG signature contains no zero byte, so the literal is compared whole. A
        // failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
        std::ofstream(artifact(name), std::ios::binary) << *png;
    }

    TempDir dir_;
    std::unique_ptr<VirtualDisplay> display_;
    std::map<std::string, std::string> environment_;
    std::string driver_;
    std::string driverLog_;
    std::unique_ptr<WebDriverServer> server_;
};

}  // namespace quintarel::gui::testing
