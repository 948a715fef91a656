// What kept WintunPlatform from making a device, told apart for the control API: the library missing,
// there but unusable, or the adapter refused.
#include "daemon/platform/windows/wintun_platform.h"

#include "tests/daemon/platform/windows/fake_wintun.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quintarel::daemon::windows_backend {
namespace {

// A folder of this test's own, with a wintun.dll of the given bytes.
class DamagedWintun {
public:
    explicit DamagedWintun(const std::string& bytes)
        : folder_(std::filesystem::temp_directory_path() /
                  ("quintarel-wintun-" + std::to_string(::GetCurrentProcessId()))) {
        std::filesystem::create_directories(folder_);
        std::ofstream(path(), std::ios::binary) << bytes;
    }
    ~DamagedWintun() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    DamagedWintun(const DamagedWintun&) = delete;
    DamagedWintun& operator=(const DamagedWintun&) = delete;

    std::filesystem::path path() const { return folder_ / "wintun.dll"; }

private:
    std::filesystem::path folder_;
};

std::filesystem::path systemLibrary(const wchar_t* name) {
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_GT(length, 0u);
    return std::filesystem::path(system) / name;
}

TEST(WintunPlatform, TellsWhatKeptTheDeviceFromBeingMade) {
    const DamagedWintun damaged("MZ not a library");
    struct Case {
        const char* name;
        std::filesystem::path dll;
        std::string adapter;
        DeviceFailure failure;
        std::string startsWith;
    };
    const Case cases[] = {
        {"no file", testing::fakeWintun().parent_path() / "absent" / "wintun.dll", "Quintarel-LAN",
         DeviceFailure::driverMissing, "Error creating interface: cannot load "},
        {"a damaged file", damaged.path(), "Quintarel-LAN", DeviceFailure::driverUnusable,
         "Error creating interface: cannot load "},
        {"a library without its functions", systemLibrary(L"version.dll"), "Quintarel-LAN",
         DeviceFailure::driverUnusable, "Error creating interface: wintun.dll has no WintunCreateAdapter"},
        {"the adapter refused", testing::fakeWintun(), "Refused-LAN", DeviceFailure::adapterRefused,
         "Error creating interface: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WintunPlatform platform(c.dll);
        auto device = platform.createDevice(c.adapter, kTunnelMtu);
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error().failure, c.failure);
        EXPECT_TRUE(device.error().text.starts_with(c.startsWith)) << device.error().text;
    }

    WintunPlatform platform(testing::fakeWintun());
    auto device = platform.createDevice("Quintarel-LAN", kTunnelMtu);
    ASSERT_TRUE(device) << device.error().text;
    (*device)->close();
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
