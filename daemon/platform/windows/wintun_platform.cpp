#include "daemon/platform/windows/wintun_platform.h"

#include "daemon/platform/windows/wintun_library.h"

namespace quintarel::daemon::windows_backend {

WintunPlatform::WintunPlatform(std::filesystem::path dll) : dll_(std::move(dll)) {}

Result<std::unique_ptr<WireGuardDevice>> WintunPlatform::createDevice(std::string_view, int) {
    auto library = WintunLibrary::load(dll_);
    if (!library) {
        return fail("Error creating interface: " + library.error());
    }
    return fail("Error creating interface: the WireGuard device is not supported on Windows yet");
}

}  // namespace quintarel::daemon::windows_backend
