// The engine's packet I/O on Windows: UDP over loopback on both address families, a taken port, the
// sockets replaced under a waiting receiver, and shutdown. The tunnel side is the fake Wintun ring.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "daemon/platform/windows/windows_packet_io.h"

#include "tests/daemon/platform/windows/fake_wintun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace quintarel::daemon::windows_backend {
namespace {

using wireguard::Datagram;
using wireguard::ReceivedDatagram;

std::unique_ptr<WindowsPacketIo> openIo() {
    auto library = WintunLibrary::load(testing::fakeWintun());
    EXPECT_TRUE(library) << library.error();
    if (!library) {
        return nullptr;
    }
    auto tunnel = WintunTunnel::open(std::move(*library), "Quintarel-LAN");
    EXPECT_TRUE(tunnel) << tunnel.error();
    if (!tunnel) {
        return nullptr;
    }
    auto io = WindowsPacketIo::open(std::move(*tunnel));
    EXPECT_TRUE(io) << io.error();
    return io ? std::move(*io) : nullptr;
}

Datagram datagramTo(const std::string& address, std::uint16_t port, std::vector<std::uint8_t> bytes) {
    const bool v6 = address.find(':') != std::string::npos;
    auto endpoint = parseEndpoint(v6 ? fmt::format("[{}]:{}", address, port)
                                                : fmt::format("{}:{}", address, port));
    return {*endpoint, std::move(bytes)};
}

// Whether the system has IPv6 loopback (wine has it where the machine has it).
bool hasIpv6Loopback() {
    const SOCKET probe = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(probe);
    return bound;
}

class WindowsPacketIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { ::WSACleanup(); }
};

TEST_F(WindowsPacketIoTest, DatagramsGoBothWaysOverLoopbackOnEachFamily) {
    auto a = openIo();
    auto b = openIo();
    ASSERT_TRUE(a && b);
    auto portA = a->bindUdp(0);
    auto portB = b->bindUdp(0);
    ASSERT_TRUE(portA && portB);
    EXPECT_NE(*portA, 0);

    std::vector<std::string> loopbacks{"127.0.0.1"};
    if (hasIpv6Loopback()) {
        loopbacks.emplace_back("::1");
    }
    for (const std::string& loopback : loopbacks) {
        SCOPED_TRACE(loopback);
        const std::vector<std::uint8_t> first{1, 2, 3};
        const std::vector<std::uint8_t> second(1400, 0x5a);
        ASSERT_TRUE(b->sendUdp({datagramTo(loopback, *portA, first), datagramTo(loopback, *portA, second)}));
        std::vector<ReceivedDatagram> received;
        while (received.size() < 2) {
            ASSERT_TRUE(a->receiveUdp(received));
        }
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].bytes, first);
        EXPECT_EQ(received[1].bytes, second);
        EXPECT_EQ(received[0].source, datagramTo(loopback, *portB, {}).destination) << "the sender's port";

        ASSERT_TRUE(a->sendUdp({datagramTo(loopback, received[0].source.port, {9})}));
        std::vector<ReceivedDatagram> answer;
        ASSERT_TRUE(b->receiveUdp(answer));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].bytes, std::vector<std::uint8_t>{9});
    }
}

TEST_F(WindowsPacketIoTest, ATakenPortIsInUseAndKeepsTheSocketBoundBefore) {
    auto holder = openIo();
    auto io = openIo();
    ASSERT_TRUE(holder && io);
    auto taken = holder->bindUdp(0);
    auto own = io->bindUdp(0);
    ASSERT_TRUE(taken && own);

    auto refused = io->bindUdp(*taken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EADDRINUSE);
    EXPECT_TRUE(refused.error().text.starts_with("bind UDP port ")) << refused.error().text;

    // Another program's socket on the port, with the sharing option that SO_EXCLUSIVEADDRUSE keeps out.
    const SOCKET intruder = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(intruder, INVALID_SOCKET);
    const BOOL yes = TRUE;
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*own);
    EXPECT_NE(::bind(intruder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "the device's port is not shared";
    ::closesocket(intruder);

    ASSERT_TRUE(holder->sendUdp({datagramTo("127.0.0.1", *own, {7})}));
    std::vector<ReceivedDatagram> received;
    ASSERT_TRUE(io->receiveUdp(received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, std::vector<std::uint8_t>{7}) << "the old socket still receives";
    auto again = io->bindUdp(*own);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *own) << "the port bound already stays";
}

TEST_F(WindowsPacketIoTest, AWaitingReceiverTakesUpTheNewSockets) {
    auto io = openIo();
    auto sender = openIo();
    ASSERT_TRUE(io && sender);
    ASSERT_TRUE(sender->bindUdp(0));
    auto old = io->bindUdp(0);
    ASSERT_TRUE(old);

    std::vector<ReceivedDatagram> received;
    wireguard::IoResult<> status;
    std::thread receiver([&] { status = io->receiveUdp(received); });
    auto fresh = io->bindUdp(0);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *old);
    ASSERT_TRUE(sender->sendUdp({datagramTo("127.0.0.1", *fresh, {4, 2})}));
    receiver.join();
    ASSERT_TRUE(status) << status.error().text;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, (std::vector<std::uint8_t>{4, 2}));
}

TEST_F(WindowsPacketIoTest, ShutdownWakesBlockedCallsAndEndsLaterOnes) {
    // A receiver waits on a bound port, or for a port to be bound; a reader waits on the adapter.
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "not bound");
        auto io = openIo();
        ASSERT_TRUE(io);
        if (bound) {
            ASSERT_TRUE(io->bindUdp(0));
        }
        std::vector<ReceivedDatagram> datagrams;
        std::vector<std::vector<std::uint8_t>> packets;
        wireguard::IoResult<> udp, tun;
        std::thread receiver([&] { udp = io->receiveUdp(datagrams); });
        std::thread reader([&] { tun = io->readTun(packets); });
        io->shutdown();
        receiver.join();
        reader.join();
        EXPECT_TRUE(udp && tun);
        EXPECT_TRUE(io->receiveUdp(datagrams));
        EXPECT_TRUE(io->readTun(packets));
        EXPECT_TRUE(datagrams.empty());
        EXPECT_TRUE(packets.empty());
    }
}

TEST_F(WindowsPacketIoTest, OnlyNoMarkCanBeSet) {
    auto io = openIo();
    ASSERT_TRUE(io);
    EXPECT_TRUE(io->setMark(0));
    auto refused = io->setMark(51820);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EOPNOTSUPP);
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
