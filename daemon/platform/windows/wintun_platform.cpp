#include "daemon/platform/windows/wintun_platform.h"

#include "daemon/platform/windows/windows_packet_io.h"
#include "daemon/platform/windows/wintun_library.h"
#include "daemon/platform/windows/wintun_tunnel.h"

namespace quintarel::daemon::windows_backend {

WintunPlatform::WintunPlatform(std::filesystem::path dll, EngineOptions options)
    : dll_(std::move(dll)), options_(std::move(options)) {}

Result<std::unique_ptr<WireGuardDevice>> WintunPlatform::createDevice(std::string_view name, int) {
    auto library = WintunLibrary::load(dll_);
    if (!library) {
        return fail("Error creating interface: " + library.error());
    }
    auto tunnel = WintunTunnel::open(std::move(*library), name);
    if (!tunnel) {
        return fail(tunnel.error());
    }
    auto io = WindowsPacketIo::open(std::move(*tunnel));
    if (!io) {
        return fail("Error creating interface: " + io.error());
    }
    return std::unique_ptr<WireGuardDevice>(std::make_unique<EngineDevice>(std::move(*io), options_));
}

}  // namespace quintarel::daemon::windows_backend
