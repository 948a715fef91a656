#include "daemon/platform/windows/scm_service_manager.h"

#include "common/platform/executable_path.h"
#include "daemon/service_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quintarel::daemon::windows_backend {
namespace {

const ServiceConfig kProbe{QUINTAREL_PROBE_SERVICE, "Quintarel probe", "Prueba del servicio."};

bool eventSourceExists() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(kProbe).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(key);
    return true;
}

// The probe beside the test, registered as a real service of the service control manager.
class ScmService : public ::testing::Test {
protected:
    void SetUp() override {
        auto directory = executablePath()->parent_path();
        log_ = directory / "service_probe.log";
        manager_.emplace(kProbe, ScmServiceManager::Settings{.executable = directory / "service_probe.exe"});
        (void)manager_->stop();
        (void)manager_->uninstall();
        std::filesystem::remove(log_);
    }
    void TearDown() override {
        (void)manager_->stop();
        (void)manager_->uninstall();
        std::filesystem::remove(log_);
    }

    std::string log() const {
        std::ifstream file(log_);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Start returns before the service's hooks run; waits, within a bound, for the log to read `text`.
    bool logReads(const std::string& text) const {
        for (int attempt = 0; attempt < 300 && log() != text; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return log() == text;
    }

    std::filesystem::path log_;
    std::optional<ScmServiceManager> manager_;
};

TEST_F(ScmService, InstallRunStopAndRemove) {
    ASSERT_TRUE(manager_->install());
    EXPECT_TRUE(eventSourceExists());
    auto again = manager_->install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "service " QUINTAREL_PROBE_SERVICE " already exists");

    ASSERT_TRUE(manager_->start());
    EXPECT_TRUE(logReads("start\n"));
    // "stop" returns once the service has stopped, so its hook has run by then.
    ASSERT_TRUE(manager_->stop());
    EXPECT_EQ(log(), "start\nstop\n");

    // The verbs of the command line, restart included, on the same service.
    ASSERT_TRUE(controlService(*manager_, kProbe, "start"));
    EXPECT_TRUE(logReads("start\nstop\nstart\n"));
    ASSERT_TRUE(controlService(*manager_, kProbe, "restart"));
    EXPECT_TRUE(logReads("start\nstop\nstart\nstop\nstart\n"));
    ASSERT_TRUE(controlService(*manager_, kProbe, "stop"));
    EXPECT_EQ(log(), "start\nstop\nstart\nstop\nstart\nstop\n");

    ASSERT_TRUE(manager_->uninstall());
    EXPECT_FALSE(eventSourceExists());
}

TEST_F(ScmService, VerbsOnAServiceThatIsNotInstalled) {
    for (auto verb : {"uninstall", "start", "stop"}) {
        auto status = controlService(*manager_, kProbe, verb);
        ASSERT_FALSE(status) << verb;
        EXPECT_EQ(status.error(), std::string("Failed to ") + verb +
                                      " Quintarel probe: service " QUINTAREL_PROBE_SERVICE " is not installed");
    }
}

TEST_F(ScmService, StoppingAServiceThatIsNotRunningSucceeds) {
    ASSERT_TRUE(manager_->install());
    EXPECT_TRUE(manager_->stop());
    EXPECT_TRUE(log().empty());
}

// Ending the console run with Ctrl+Break needs a console, which wine does not give the tests.
TEST_F(ScmService, StartedOutsideTheServiceManagerItRunsInTheConsole) {
    const std::filesystem::path probe = log_.parent_path() / "service_probe.exe";
    std::wstring line = L"\"" + probe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(probe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                                 nullptr, nullptr, &startup, &process));
    const bool started = logReads("start\n");
    const bool stillRunning = ::WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    EXPECT_TRUE(started);
    EXPECT_TRUE(stillRunning);
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
