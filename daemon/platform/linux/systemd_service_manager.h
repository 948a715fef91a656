#pragma once

#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/root_only_path.h"
#include "daemon/platform/service_manager.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace quintarel::daemon::linux_backend {

// The unit file for `config`: starts at boot (multi-user.target) and runs `executable` without
// arguments as root. Errors when the path cannot be written into a unit file.
Result<std::string> unitFileText(const ServiceConfig& config, const std::filesystem::path& executable);

// The service as a systemd unit "<name>.service". Verbs go through systemctl; a foreground run and a
// run under systemd both end at SIGINT or SIGTERM.
class SystemdServiceManager final : public ServiceManager {
public:
    struct Settings {
        std::filesystem::path unitDirectory = "/etc/systemd/system";
        std::optional<std::filesystem::path> executable;
        // systemd is the running init system: it must re-read unit files after they change.
        bool systemdRunning = false;
        // Who owns the executable and the directories above it: "install" refuses what others may change.
        OwnershipReader ownership = readOwnership;
        // Where packages put their units: a unit of the service's name there is the package's, which a
        // unit of "install" would override and "uninstall" would disable.
        std::vector<std::filesystem::path> packageUnitDirectories = {"/lib/systemd/system", "/usr/lib/systemd/system"};
    };

    SystemdServiceManager(ServiceConfig config, Settings settings, CommandRunner& runner);

    Status install() override;
    Status uninstall() override;
    Status start() override;
    Status stop() override;
    Status run(ServiceHooks& hooks) override;

private:
    std::filesystem::path unitPath() const;
    Status systemctl(std::initializer_list<std::string> args);

    ServiceConfig config_;
    Settings settings_;
    CommandRunner& runner_;
};

// Whether systemd is the init system (it creates /run/systemd/system at boot).
bool systemdIsRunning();

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards.
void blockStopSignals();

// Waits until SIGINT or SIGTERM arrives; both must be blocked.
void waitForStopSignal();

}  // namespace quintarel::daemon::linux_backend
