#pragma once

#include "daemon/platform/network_config.h"
#include "daemon/platform/service_manager.h"
#include "daemon/platform/wireguard_device.h"

#include <memory>

namespace quintarel::daemon {

// The backends of this system.
std::unique_ptr<TunnelPlatform> makeTunnelPlatform();
std::unique_ptr<NetworkConfig> makeNetworkConfig();
std::unique_ptr<ServiceManager> makeServiceManager(const ServiceConfig& config);

// Files, directories and sockets that the daemon creates without an explicit mode are readable and
// writable by the daemon's account only (umask 077).
void keepCreatedFilesPrivate();

// Keeps the stop requests (Ctrl+C, the service manager's stop) for ServiceManager::run. Call before
// any thread starts, so that every thread inherits it.
void holdStopRequests();

}  // namespace quintarel::daemon
