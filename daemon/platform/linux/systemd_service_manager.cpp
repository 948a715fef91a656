#include "daemon/platform/linux/systemd_service_manager.h"

#include "common/text.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quintarel::daemon::linux_backend {
namespace {

// ExecStart takes a quoted word: quotes and backslashes escaped, "%" and "$" doubled so that systemd
// neither expands specifiers nor variables in the path.
Result<std::string> quotedExecPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return fail("the executable's path contains a line break");
        }
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        } else if (c == '%' || c == '$') {
            quoted.push_back(c);
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace

Result<std::string> unitFileText(const ServiceConfig& config, const std::filesystem::path& executable) {
    auto exec = quotedExecPath(executable.string());
    if (!exec) {
        return fail(exec.error());
    }
    if (config.description.find('\n') != std::string::npos) {
        return fail("the description contains a line break");
    }
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        config.description, *exec);
}

bool systemdIsRunning() {
    std::error_code error;
    return std::filesystem::is_directory("/run/systemd/system", error);
}

void blockStopSignals() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void waitForStopSignal() {
    sigset_t signals;
    ::sigemptyset(&signals);
    ::sigaddset(&signals, SIGINT);
    ::sigaddset(&signals, SIGTERM);
    int received = 0;
    ::sigwait(&signals, &received);
}

SystemdServiceManager::SystemdServiceManager(ServiceConfig config, Settings settings, CommandRunner& runner)
    : config_(std::move(config)), settings_(std::move(settings)), runner_(runner) {}

std::filesystem::path SystemdServiceManager::unitPath() const {
    return settings_.unitDirectory / (config_.name + ".service");
}

Status SystemdServiceManager::systemctl(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args);
    auto result = runner_.run(argv);
    if (!result) {
        return fail(result.error());
    }
    if (result->exitStatus != 0) {
        std::string output = trimmed(result->output);
        return fail(output.empty() ? describeExit(result->exitStatus)
                                   : fmt::format("{}: {}", describeExit(result->exitStatus), output));
    }
    return {};
}

Status SystemdServiceManager::install() {
    std::filesystem::path path = unitPath();
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        return fail(fmt::format("service {} already exists", config_.name));
    }
    for (const std::filesystem::path& directory : settings_.packageUnitDirectories) {
        if (std::filesystem::exists(std::filesystem::symlink_status(directory / path.filename(), error))) {
            return fail(
                fmt::format("service {} is installed by a package: start and stop it with systemctl, "
                            "or remove the package before installing this copy",
                            config_.name));
        }
    }
    if (!settings_.executable) {
        return fail("the executable's path cannot be determined");
    }
    if (Status safe = onlyRootMayChange(*settings_.executable, settings_.ownership); !safe) {
        return safe;
    }
    auto text = unitFileText(config_, *settings_.executable);
    if (!text) {
        return fail(text.error());
    }
    {
        std::ofstream file(path, std::ios::out | std::ios::trunc);
        file << *text;
        file.close();
        if (!file) {
            std::filesystem::remove(path, error);
            return fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
        }
    }
    std::filesystem::permissions(path, std::filesystem::perms(0644), error);
    if (settings_.systemdRunning) {
        if (auto status = systemctl({"daemon-reload"}); !status) {
            std::filesystem::remove(path, error);
            return status;
        }
    }
    // Enabling works without a running systemd too: it only links the unit into its target.
    if (auto status = systemctl({"enable", config_.name + ".service"}); !status) {
        std::filesystem::remove(path, error);
        return status;
    }
    return {};
}

Status SystemdServiceManager::uninstall() {
    std::filesystem::path path = unitPath();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        return fail(fmt::format("service {} is not installed", config_.name));
    }
    if (auto status = systemctl({"disable", config_.name + ".service"}); !status) {
        return status;
    }
    if (!std::filesystem::remove(path, error) && error) {
        return fail(fmt::format("remove {}: {}", path.string(), error.message()));
    }
    if (settings_.systemdRunning) {
        return systemctl({"daemon-reload"});
    }
    return {};
}

Status SystemdServiceManager::start() {
    return systemctl({"start", config_.name + ".service"});
}

Status SystemdServiceManager::stop() {
    // systemctl waits until the unit has stopped.
    return systemctl({"stop", config_.name + ".service"});
}

Status SystemdServiceManager::run(ServiceHooks& hooks) {
    if (auto status = hooks.Start(); !status) {
        return status;
    }
    waitForStopSignal();
    return hooks.Stop();
}

}  // namespace quintarel::daemon::linux_backend
