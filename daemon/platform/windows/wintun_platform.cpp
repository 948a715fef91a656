#include "daemon/platform/windows/wintun_platform.h"

#include "daemon/platform/windows/windows_packet_io.h"
#include "daemon/platform/windows/wintun_library.h"
#include "daemon/platform/windows/wintun_tunnel.h"

#include <system_error>

namespace quintarel::daemon::windows_backend {

WintunPlatform::WintunPlatform(std::filesystem::path dll, EngineOptions options)
    : dll_(std::move(dll)), options_(std::move(options)) {}

DeviceResult WintunPlatform::createDevice(std::string_view name, int) {
    auto library = WintunLibrary::load(dll_);
    if (!library) {
        // A file that is there but does not load, or lacks a function, is a damaged or foreign one.
        std::error_code error;
        const bool there = std::filesystem::exists(dll_, error);
        return std::unexpected(DeviceError("Error creating interface: " + library.error(),
                                           there || error ? DeviceFailure::driverUnusable
                                                          : DeviceFailure::driverMissing));
    }
    auto tunnel = WintunTunnel::open(std::move(*library), name);
    if (!tunnel) {
        return std::unexpected(DeviceError(tunnel.error(), DeviceFailure::adapterRefused));
    }
    auto io = WindowsPacketIo::open(std::move(*tunnel));
    if (!io) {
        return fail("Error creating interface: " + io.error());
    }
    return std::unique_ptr<WireGuardDevice>(std::make_unique<EngineDevice>(std::move(*io), options_));
}

}  // namespace quintarel::daemon::windows_backend
