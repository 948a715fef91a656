// Two devices of WintunPlatform in one process: their engines handshake over loopback UDP, and a
// packet that the system puts into one adapter's ring comes out of the other's.
#include "daemon/platform/windows/wintun_platform.h"

#include "daemon/platform/windows/wintun_library.h"

#include "common/encoding.h"
#include "common/platform/windows/wide_text.h"
#include "daemon/wireguard/crypto.h"
#include "tests/daemon/platform/windows/fake_wintun.h"
#include "tests/daemon/wireguard/engine_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quintarel::daemon::windows_backend {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// A limit for waits on the engines' threads, far above what they need: a test that reaches it failed.
constexpr auto kPatience = 20s;

struct Member {
    explicit Member(std::string_view adapterName) : name(adapterName), adapter(windows::widen(adapterName)) {}

    std::string name;
    std::wstring adapter;
    wireguard::Key key = wireguard::newPrivateKey();
    std::unique_ptr<WireGuardDevice> device;
    std::uint16_t port = 0;
};

std::uint16_t listenPort(WireGuardDevice& device) {
    auto state = device.ipcGet();
    EXPECT_TRUE(state) << state.error();
    if (!state) {
        return 0;
    }
    const auto at = state->find("listen_port=");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(state->substr(at + 12)));
}

// The first packet sent on adapter `name` within the patience, or none.
std::optional<Packet> takeSent(const std::wstring& name) {
    auto take = testing::fakeWintunFunction<DWORD(WINAPI*)(LPCWSTR, BYTE*, DWORD)>("FakeWintunTakeSent");
    if (take == nullptr) {
        ADD_FAILURE() << "the fake library is not loaded";
        return std::nullopt;
    }
    Packet buffer(0xFFFF);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (DWORD size = take(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size())); size != 0) {
            buffer.resize(size);
            return buffer;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

TEST(WintunEngine, APacketIntoOneRingComesOutOfTheOtherAfterTheHandshake) {
    // Keeps the fake library loaded for its test-only functions once the devices are closed.
    auto library = WintunLibrary::load(testing::fakeWintun());
    ASSERT_TRUE(library) << library.error();
    WintunPlatform platform(testing::fakeWintun());
    Member a("Held-A");
    Member b("Held-B");
    for (Member* member : {&a, &b}) {
        auto device = platform.createDevice(member->name, kTunnelMtu);
        ASSERT_TRUE(device) << device.error().text;
        member->device = std::move(*device);
        ASSERT_TRUE(member->device->ipcSet(fmt::format("private_key={}\nlisten_port=0\n", toHex(member->key))));
        ASSERT_TRUE(member->device->up());
        member->port = listenPort(*member->device);
        ASSERT_NE(member->port, 0);
    }
    ASSERT_TRUE(a.device->ipcSet(fmt::format("public_key={}\nendpoint=127.0.0.1:{}\nallowed_ip=10.99.0.2/32\n",
                                             toHex(wireguard::publicKeyOf(b.key)), b.port)));
    ASSERT_TRUE(b.device->ipcSet(fmt::format("public_key={}\nallowed_ip=10.99.0.1/32\n",
                                             toHex(wireguard::publicKeyOf(a.key)))));

    auto inject = testing::fakeWintunFunction<BOOL(WINAPI*)(LPCWSTR, const BYTE*, DWORD)>("FakeWintunInject");
    ASSERT_NE(inject, nullptr);
    const Packet there = wireguard::testing::ipv4Packet("10.99.0.1", "10.99.0.2", "there");
    ASSERT_TRUE(inject(a.adapter.c_str(), there.data(), static_cast<DWORD>(there.size())));
    EXPECT_EQ(takeSent(b.adapter), there);

    const Packet back = wireguard::testing::ipv4Packet("10.99.0.2", "10.99.0.1", "back");
    ASSERT_TRUE(inject(b.adapter.c_str(), back.data(), static_cast<DWORD>(back.size())));
    EXPECT_EQ(takeSent(a.adapter), back);

    auto state = b.device->ipcGet();
    ASSERT_TRUE(state);
    EXPECT_NE(state->find(fmt::format("endpoint=127.0.0.1:{}\n", a.port)), std::string::npos)
        << "b learnt a's endpoint\n" << *state;
    for (Member* member : {&a, &b}) {
        member->device->close();
        EXPECT_EQ(member->device->failure(), std::nullopt);
    }
    auto openAdapters = testing::fakeWintunFunction<long(WINAPI*)()>("FakeWintunOpenAdapters");
    ASSERT_NE(openAdapters, nullptr);
    EXPECT_EQ(openAdapters(), 0) << "closing removes the adapters";
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
