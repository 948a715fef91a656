#pragma once

#include "daemon/platform/service_manager.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace quintarel::daemon::windows_backend {

// The registry key of the service's event source in the Application log.
std::wstring eventSourceKey(const ServiceConfig& config);

// The service on the Windows service control manager: a service in a process of its own that starts
// with the system under the local system account, running `executable` without arguments, with an
// event source of its name. A run that the service control manager did not start is a console run,
// ended by Ctrl+C or Ctrl+Break.
class ScmServiceManager final : public ServiceManager {
public:
    struct Settings {
        std::optional<std::filesystem::path> executable;
        // How long "stop" waits for the service to report that it has stopped, and how often it asks.
        std::chrono::milliseconds stopTimeout{60000};
        std::chrono::milliseconds stopPoll{100};
    };

    ScmServiceManager(ServiceConfig config, Settings settings);

    Status install() override;
    Status uninstall() override;
    Status start() override;
    Status stop() override;
    Status run(ServiceHooks& hooks) override;

private:
    ServiceConfig config_;
    Settings settings_;
};

}  // namespace quintarel::daemon::windows_backend
