/*
 * Runs the real daemon in a network namespace made for the test and follows it from outside.
 * NetworkNamespace works through the ip command; DaemonProcess spawns a copy of the executable
 * through a helper program that is given the namespace, then watches its process id, token file,
 * "/ping" answer and log. The order is start, then a wait, then stop, after which the same object
 * can be started again. pid_ goes back to -1 wherever the child is reaped, so that its number is
 * not used again.
 */
#include "tests/daemon/support/daemon_process.h"

#include "daemon/platform/linux/process.h"
#include "tests/daemon/support/http_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quintarel::daemon::testing {

using linux_backend::systemCommandRunner;

bool runningAsRoot() {
    return ::geteuid() == 0;
}

std::string uniqueName(const std::string& prefix) {
    // The process id keeps test programs that run at once apart, and the counter keeps names
    // within one program apart: "qd-svc-4242-0", then "qd-svc-4242-1".
    static std::atomic<int> counter = 0;
    return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string mustRun(const std::vector<std::string>& argv) {
    auto result = systemCommandRunner().run(argv);
    if (!result || result->exitStatus != 0) {
        std::string command;
        for (const auto& arg : argv) {
            command += arg + " ";
        }
        // A command that could not be run has only an error text; one that ran and failed has its
        // output.
        throw std::runtime_error("command failed: " + command + (result ? result->output : result.error()));
    }
    return result->output;
}

NetworkNamespace::NetworkNamespace(const std::string& prefix) : name_(uniqueName(prefix)) {
    mustRun({"ip", "netns", "add", name_});
    mustRun({"ip", "-n", name_, "link", "set", "lo", "up"});
}

NetworkNamespace::~NetworkNamespace() {
    // Processes left inside would keep their interfaces; the namespace goes with the last of them.
    auto pids = systemCommandRunner().run({"ip", "netns", "pids", name_});
    // A failed listing is passed over, and the namespace is deleted all the same.
    if (pids && pids->exitStatus == 0) {
        std::istringstream list(pids->output);
        for (pid_t pid; list >> pid;) {
            ::kill(pid, SIGKILL);
        }
    }
    (void)systemCommandRunner().run({"ip", "netns", "delete", name_});
}

std::optional<std::string> NetworkNamespace::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto result = systemCommandRunner().run(full);
    if (!result || result->exitStatus != 0) {
        return std::nullopt;
    }
    return result->output;
}

DaemonProcess::DaemonProcess(const std::string& netns, const std::string& prefix)
    : netns_(netns), directory_(std::filesystem::temp_directory_path() / uniqueName(prefix)) {
    // A directory for each object lets two daemons share a namespace without sharing a token file
    // or a log.
    std::filesystem::create_directories(directory_);
    std::filesystem::copy_file(QUINTAREL_DAEMON_EXE, directory_ / "quintarel-daemon");
}

DaemonProcess::~DaemonProcess() {
    // The process has to be gone before its directory is removed, or it could still write there.
    if (pid_ > 0) {
        stop(SIGKILL);
    }
    // With an error code, remove_all reports a failure here instead of throwing from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void DaemonProcess::start(const std::vector<std::string>& environment) {
    // O_TRUNC drops the log of an earlier start, so output() covers the latest run alone.
    int log = ::open((directory_ / "output.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto pid = linux_backend::spawnProcess(
        {{QUINTAREL_TEST_NETNS_EXE, netns_, (directory_ / "quintarel-daemon").string()}, environment, {}, log});
    ::close(log);
    if (!pid) {
        throw std::runtime_error(pid.error());
    }
    pid_ = *pid;
}

bool DaemonProcess::waitUntilServing(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes this a check without waiting. It also reaps a child that has ended, after
        // which the kernel may give its number to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // Both are needed: another daemon in the same namespace could answer "/ping", and the
        // token file alone does not show that requests are served.
        if (std::filesystem::exists(tokenPath()) && httpRequest(51400, "GET", "/ping", {}, {}, netns_).status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> DaemonProcess::waitForExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // An exit with 1 gives 1; a death by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Needs a child that has not been reaped yet: with pid_ at -1, kill would signal every process
// that the caller may signal.
int DaemonProcess::stop(int signal) {
    ::kill(pid_, signal);
    auto status = waitForExit(std::chrono::seconds(60));
    // A daemon still running after 60 seconds is killed and reaped, so the test goes on and no
    // process is left behind.
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = linux_backend::waitForExit(pid_);
        pid_ = -1;
    }
    return *status;
}

std::string DaemonProcess::token() const {
    // A missing file reads as an empty string, not as an error.
    std::ifstream file(tokenPath());
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string DaemonProcess::output() const {
    std::ifstream file(directory_ / "output.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace quintarel::daemon::testing
