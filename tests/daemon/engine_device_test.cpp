// The daemon's engine device over an in-memory packet I/O: what its configuration errors say.
#include "daemon/engine_device.h"
#include "common/encoding.h"
#include "tests/daemon/support/fake_packet_io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace quintarel::daemon {
namespace {

using wireguard::testing::FakePacketIo;

// Feeds one device a series of bad settings and compares each full error text. The steps build on
// each other: peers and port settings from earlier ones stay in the device.
TEST(EngineDevice, ARefusedLineIsNamedInTheErrorWithoutItsSecret) {
    auto io = std::make_unique<FakePacketIo>("192.0.2.1:51820");
    // Set before the I/O is moved into the device, which owns it from then on.
    io->portInUse_ = 51820;
    EngineDevice device(std::move(io), EngineOptions{});
    const std::string peer = toHex(wireguard::publicKeyOf(wireguard::newPrivateKey()));
    const std::string privateKey = toHex(wireguard::newPrivateKey());
    // Succeeds although the port is taken, because the device is not up yet; the same line is
    // refused further down.
    ASSERT_TRUE(device.ipcSet(fmt::format("private_key={}\nlisten_port=51820\n", privateKey)));

    auto badAddress = device.ipcSet(
        fmt::format("public_key={}\nendpoint=192.0.2.7:51820\nallowed_ip=10.99.0.300/32\n", peer));
    ASSERT_FALSE(badAddress);
    EXPECT_EQ(badAddress.error(),
              fmt::format("IPC error {}: Invalid argument (line 3: allowed_ip=10.99.0.300/32)", -EINVAL));

    // Dropping one digit leaves 63 instead of 64. The error names the field but leaves out its
    // value, unlike the one for allowed_ip above.
    auto badKey = device.ipcSet("private_key=" + privateKey.substr(1) + "\n");
    ASSERT_FALSE(badKey);
    EXPECT_EQ(badKey.error(), fmt::format("IPC error {}: Invalid argument (line 1: private_key)", -EINVAL));

    std::string peers;  // with the one the refused allowed IP left, as many as a device may hold
    // 511 new peers and the one from the refused setting make 512, the limit, so the next key is
    // one too many.
    for (int i = 1; i < 512; ++i) {
        peers += "public_key=" + toHex(wireguard::publicKeyOf(wireguard::newPrivateKey())) + "\n";
    }
    ASSERT_TRUE(device.ipcSet(peers));
    const std::string extra = toHex(wireguard::publicKeyOf(wireguard::newPrivateKey()));
    auto full = device.ipcSet(fmt::format("public_key={}\nallowed_ip=10.99.0.5/32\n", extra));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), fmt::format("IPC error {}: No space left on device (line 1: public_key={}: too many "
                                        "peers, 512 at most)",
                                        -ENOSPC, extra));

    EXPECT_FALSE(device.up()) << "the port is taken";
    // After the attempt to come up, the line that passed at the beginning fails with the port's
    // error.
    auto portTaken = device.ipcSet("listen_port=51820\n");
    ASSERT_FALSE(portTaken);
    EXPECT_EQ(portTaken.error(),
              fmt::format("IPC error {}: Address already in use (line 1: listen_port=51820)", -EADDRINUSE));
    device.close();
}

TEST(EngineDevice, TakesCandidatesForItsPeersOnlyAndReportsTheirRoutes) {
    EngineDevice device(std::make_unique<FakePacketIo>("192.0.2.1:51820"), EngineOptions{});
    EXPECT_TRUE(device.directPaths());
    const Key peer = wireguard::publicKeyOf(wireguard::newPrivateKey());
    const Endpoint home = *parseEndpoint("203.0.113.2:51820");
    // Candidates belong to a configured peer, so an unknown key is an error and not a way to
    // create one.
    EXPECT_EQ(device.setCandidates(peer, {home}).error(), "no such peer");
    ASSERT_TRUE(device.ipcSet(fmt::format("private_key={}\npublic_key={}\nendpoint=198.51.100.1:51820\n",
                                          toHex(wireguard::newPrivateKey()), toHex(peer))));
    // The second candidate equals the peer's endpoint, which counts as the relay. It is left out,
    // so two candidates give one path below.
    ASSERT_TRUE(device.setCandidates(peer, {home, *parseEndpoint("198.51.100.1:51820")}));

    auto routes = device.routes();
    ASSERT_TRUE(routes);
    ASSERT_EQ(routes->peers.size(), 1u);
    const auto& route = routes->peers[0];
    EXPECT_EQ(route.publicKey, peer);
    EXPECT_TRUE(route.candidates);
    EXPECT_EQ(route.figures.kind, wireguard::RouteKind::Relay) << "nothing is probed before a session";
    ASSERT_EQ(route.figures.paths.size(), 1u) << "the relay is no candidate";
    EXPECT_EQ(route.figures.paths[0].endpoint, home);

    // An empty list is accepted and withdraws the candidates, but the peer stays in the routes.
    ASSERT_TRUE(device.setCandidates(peer, {}));
    EXPECT_FALSE(device.routes()->peers[0].candidates);
    device.close();
    // A closed device has no routes to report, which differs from an empty list of peers.
    EXPECT_FALSE(device.routes());
}

}  // namespace
}  // namespace quintarel::daemon
