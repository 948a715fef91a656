#include "daemon/platform/windows/wintun_tunnel.h"

#include "tests/daemon/platform/windows/fake_wintun.h"

#include <gtest/gtest.h>

#include <thread>

namespace quintarel::daemon::windows_backend {
namespace {

using Packets = std::vector<std::vector<std::uint8_t>>;
using testing::fakeWintun;
using testing::fakeWintunFunction;

class Wintun : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = WintunLibrary::load(fakeWintun());
        ASSERT_TRUE(loaded) << loaded.error();
        library_ = std::move(*loaded);
        openAdapters_ = fakeWintunFunction<long(WINAPI*)()>("FakeWintunOpenAdapters");
        openSessions_ = fakeWintunFunction<long(WINAPI*)()>("FakeWintunOpenSessions");
        ASSERT_NE(openAdapters_, nullptr);
        ASSERT_NE(openSessions_, nullptr);
    }

    std::shared_ptr<WintunLibrary> library_;
    long (WINAPI* openAdapters_)() = nullptr;
    long (WINAPI* openSessions_)() = nullptr;
};

TEST(WintunLibraryLoad, NamesWhatIsMissing) {
    auto missing = WintunLibrary::load(fakeWintun().parent_path() / "absent" / "wintun.dll");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot load ")) << missing.error();
    EXPECT_NE(missing.error().find("absent"), std::string::npos);

    // A library without the functions: any of the system's own.
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    auto other = WintunLibrary::load(std::filesystem::path(system) / L"version.dll");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().starts_with("wintun.dll has no WintunCreateAdapter")) << other.error();
}

TEST_F(Wintun, PacketsGoThroughTheRingInOrder) {
    auto tunnel = WintunTunnel::open(library_, "Quintarel-LAN");
    ASSERT_TRUE(tunnel) << tunnel.error();
    EXPECT_EQ(openAdapters_(), 1);
    EXPECT_EQ(openSessions_(), 1);

    // The fake ring hands back what is sent; empty and oversized packets never enter it.
    const Packets sent{{0x45, 1, 2}, {0x45}, {}, std::vector<std::uint8_t>(0x10000, 7), {0x60, 9}};
    ASSERT_TRUE((*tunnel)->write(sent));
    Packets received;
    ASSERT_TRUE((*tunnel)->read(received));
    EXPECT_EQ(received, (Packets{{0x45, 1, 2}, {0x45}, {0x60, 9}}));

    tunnel->reset();
    EXPECT_EQ(openSessions_(), 0);
    EXPECT_EQ(openAdapters_(), 0);
}

TEST_F(Wintun, AFullRingDropsWhatDoesNotFit) {
    auto tunnel = WintunTunnel::open(library_, "Quintarel-LAN", wintun::kMinRingCapacity);
    ASSERT_TRUE(tunnel) << tunnel.error();
    // The fake holds half its capacity: 64 KiB, so four packets of 20000 bytes leave the last out.
    const Packets sent(4, std::vector<std::uint8_t>(20000, 1));
    ASSERT_TRUE((*tunnel)->write(sent));
    Packets received;
    ASSERT_TRUE((*tunnel)->read(received));
    EXPECT_EQ(received.size(), 3u);
}

TEST_F(Wintun, ShutdownWakesAWaitingRead) {
    auto tunnel = WintunTunnel::open(library_, "Quintarel-LAN");
    ASSERT_TRUE(tunnel) << tunnel.error();
    Packets received;
    Status status;
    std::thread reader([&] { status = (*tunnel)->read(received); });
    (*tunnel)->shutdown();
    reader.join();
    EXPECT_TRUE(status);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE((*tunnel)->write({{0x45}}));
    EXPECT_TRUE((*tunnel)->read(received));
    EXPECT_TRUE(received.empty());
}

TEST_F(Wintun, FailuresNameTheStepAndLeaveNothingOpen) {
    auto refused = WintunTunnel::open(library_, "Refused-LAN");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Error creating interface: ")) << refused.error();

    auto badRing = WintunTunnel::open(library_, "Quintarel-LAN", wintun::kMinRingCapacity + 1);
    ASSERT_FALSE(badRing);
    EXPECT_TRUE(badRing.error().starts_with("Error starting session: ")) << badRing.error();
    EXPECT_EQ(openAdapters_(), 0);
    EXPECT_EQ(openSessions_(), 0);
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
