#pragma once

#include "daemon/platform/wireguard_device.h"

#include <filesystem>

namespace quintarel::daemon::windows_backend {

// The tunnel on a Wintun adapter: wintun.dll is loaded from `dll` when a device is asked for, so a
// missing or broken library fails "/up" with its cause. The WireGuard engine has no packet I/O on
// Windows yet, so a device is then refused as not supported.
class WintunPlatform final : public TunnelPlatform {
public:
    explicit WintunPlatform(std::filesystem::path dll);

    Result<std::unique_ptr<WireGuardDevice>> createDevice(std::string_view name, int mtu) override;
    // A Wintun adapter goes with the handle of the process that created it: nothing is left.
    std::vector<std::string> removeLeftovers(std::string_view) override { return {}; }

private:
    std::filesystem::path dll_;
};

}  // namespace quintarel::daemon::windows_backend
