#include "daemon/platform/platform.h"

#include "common/platform/executable_path.h"
#include "daemon/extract_dll.h"
#include "daemon/platform/windows/netsh_network_config.h"
#include "daemon/platform/windows/scm_service_manager.h"
#include "daemon/platform/windows/wintun_platform.h"

namespace quintarel::daemon {

std::unique_ptr<TunnelPlatform> makeTunnelPlatform() {
    // By absolute path: the library beside the executable, never one found through the search order.
    return std::make_unique<windows_backend::WintunPlatform>(dllDirectory(executablePath()) / kWintunFileName);
}

std::unique_ptr<NetworkConfig> makeNetworkConfig() {
    return std::make_unique<windows_backend::NetshNetworkConfig>(windows_backend::systemNetsh());
}

std::unique_ptr<ServiceManager> makeServiceManager(const ServiceConfig& config) {
    windows_backend::ScmServiceManager::Settings settings;
    settings.executable = executablePath();
    return std::make_unique<windows_backend::ScmServiceManager>(config, settings);
}

// New files take the access rules of their folder, and the token file sets its own: there is no
// creation mask to narrow.
void keepCreatedFilesPrivate() {}

// Ctrl+C, Ctrl+Break and the service control manager's stop come to ScmServiceManager::run as calls
// on threads of their own: there is nothing to hold before threads start.
void holdStopRequests() {}

}  // namespace quintarel::daemon
