#include "daemon/platform/platform.h"

#include "common/platform/executable_path.h"
#include "daemon/platform/linux/engine_device.h"
#include "daemon/platform/linux/nftables_network_config.h"
#include "daemon/platform/linux/systemd_service_manager.h"
#include "daemon/platform/linux/wireguard_go_device.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace quintarel::daemon {

// QUINTAREL_WIREGUARD=wireguard-go selects the wireguard-go program instead of the daemon's own engine;
// QUINTAREL_TUN_OFFLOADS=off keeps the engine's adapter to one packet per read and write.
std::unique_ptr<TunnelPlatform> makeTunnelPlatform() {
    const char* choice = std::getenv("QUINTAREL_WIREGUARD");
    if (choice != nullptr && std::string_view(choice) == "wireguard-go") {
        return std::make_unique<linux_backend::WireGuardGoPlatform>(linux_backend::WireGuardGoSettings{},
                                                                    linux_backend::systemCommandRunner());
    }
    linux_backend::EngineSettings settings;
    const char* offloads = std::getenv("QUINTAREL_TUN_OFFLOADS");
    settings.tunOffloads = offloads == nullptr || std::string_view(offloads) != "off";
    return std::make_unique<linux_backend::EnginePlatform>(std::move(settings), linux_backend::systemCommandRunner());
}

std::unique_ptr<NetworkConfig> makeNetworkConfig() {
    return std::make_unique<linux_backend::NftablesNetworkConfig>(linux_backend::systemCommandRunner());
}

std::unique_ptr<ServiceManager> makeServiceManager(const ServiceConfig& config) {
    linux_backend::SystemdServiceManager::Settings settings;
    settings.executable = executablePath();
    settings.systemdRunning = linux_backend::systemdIsRunning();
    return std::make_unique<linux_backend::SystemdServiceManager>(config, settings,
                                                                  linux_backend::systemCommandRunner());
}

void keepCreatedFilesPrivate() {
    ::umask(077);
}

void holdStopRequests() {
    linux_backend::blockStopSignals();
}

}  // namespace quintarel::daemon
