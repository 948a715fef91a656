#pragma once

#include "daemon/engine_device.h"
#include "daemon/platform/wireguard_device.h"

#include <filesystem>

namespace quintarel::daemon::windows_backend {

// The tunnel on a Wintun adapter with the daemon's own WireGuard engine on its ring: wintun.dll is
// loaded from `dll` when a device is asked for, so a missing or broken library fails "/up" with its
// cause: the library missing, there but unusable, or the adapter refused.
class WintunPlatform final : public TunnelPlatform {
public:
    explicit WintunPlatform(std::filesystem::path dll, EngineOptions options = {});

    DeviceResult createDevice(std::string_view name, int mtu) override;
    // A Wintun adapter goes with the handle of the process that created it: nothing is left.
    std::vector<std::string> removeLeftovers(std::string_view) override { return {}; }
    bool directPaths() const override { return true; }

private:
    std::filesystem::path dll_;
    EngineOptions options_;
};

}  // namespace quintarel::daemon::windows_backend
