#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quintarel::daemon::testing {

bool runningAsRoot();

// A unique name for a test's namespace: the prefix, the process id and a counter.
std::string uniqueName(const std::string& prefix);

// Runs a command to its end and gives its combined output; throws when it fails.
std::string mustRun(const std::vector<std::string>& argv);

// A network namespace made with "ip netns add", loopback up, deleted with everything in it at the end.
class NetworkNamespace {
public:
    explicit NetworkNamespace(const std::string& prefix);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }

    // Runs a command inside the namespace ("ip netns exec"); its output, or nothing when it failed.
    std::optional<std::string> run(const std::vector<std::string>& argv) const;

private:
    std::string name_;
};

// A copy of quintarel-daemon in a directory of its own, run without arguments inside a network
// namespace and a private mount namespace; its output goes to a file in that directory.
class DaemonProcess {
public:
    DaemonProcess(const std::string& netns, const std::string& prefix);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // `environment`: "NAME=value" entries added to the daemon's environment.
    void start(const std::vector<std::string>& environment = {});

    // Waits until the token file exists and "/ping" answers; false when the process ended first.
    bool waitUntilServing(std::chrono::seconds limit = std::chrono::seconds(60));

    // Sends `signal` and waits for the exit status (128 + signal when killed).
    int stop(int signal);

    // Waits for the process to end on its own.
    std::optional<int> waitForExit(std::chrono::seconds limit);

    // The daemon's process, inside its network and mount namespaces (for nsenter).
    pid_t pid() const { return pid_; }
    std::string token() const;
    std::string output() const;
    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path tokenPath() const { return directory_ / "quintarel_daemon.token"; }

private:
    std::string netns_;
    std::filesystem::path directory_;
    pid_t pid_ = -1;
};

}  // namespace quintarel::daemon::testing
