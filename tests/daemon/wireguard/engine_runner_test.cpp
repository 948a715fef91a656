// The engine's threads over an in-memory packet I/O: traffic between two runners, the UDP port in
// use, failures of the I/O and of a thread, and the relay hello.
#include "common/encoding.h"
#include "daemon/wireguard/engine_runner.h"
#include "tests/daemon/support/fake_packet_io.h"
#include "tests/daemon/wireguard/engine_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

namespace quintarel::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::FakePacketIo;
using testing::ipv4Packet;

constexpr auto kPatience = FakePacketIo::kPatience;

struct Side {
    Key key = newPrivateKey();
    FakePacketIo io;
    std::mutex logMutex;
    std::vector<std::string> errors;
    EngineRunner runner;

    Side(const char* endpoint, std::chrono::milliseconds helloInterval = 5000ms)
        : io(endpoint), runner(io, options(helloInterval)) {}

    EngineRunner::Options options(std::chrono::milliseconds helloInterval) {
        EngineRunner::Options result;
        result.logError = [this](std::string_view line) {
            std::lock_guard lock(logMutex);
            errors.emplace_back(line);
        };
        result.helloInterval = helloInterval;
        return result;
    }

    std::vector<std::string> errorLines() {
        std::lock_guard lock(logMutex);
        return errors;
    }
};

bool holds(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<std::uint8_t>& packet) {
    return std::find(packets.begin(), packets.end(), packet) != packets.end();
}

TEST(EngineRunner, CarriesPacketsBothWaysBetweenTwoDevices) {
    Side a("192.0.2.1:51820");
    Side b("192.0.2.2:51820");
    a.io.connect(b.io);
    b.io.connect(a.io);
    ASSERT_TRUE(
        a.runner.set(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint=192.0.2.2:51820\n"
                                 "allowed_ip=10.99.0.2/32\n",
                                 toHex(a.key), toHex(publicKeyOf(b.key)))));
    ASSERT_TRUE(b.runner.set(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nallowed_ip=10.99.0.1/32\n",
                                         toHex(b.key), toHex(publicKeyOf(a.key)))));
    ASSERT_TRUE(a.runner.start());
    ASSERT_TRUE(b.runner.start());

    auto there = ipv4Packet("10.99.0.1", "10.99.0.2", "there");
    a.io.fromSystem(there);
    EXPECT_TRUE(b.io.waitFor([&](const auto&, const auto& written) { return holds(written, there); }));
    auto back = ipv4Packet("10.99.0.2", "10.99.0.1", "back");
    b.io.fromSystem(back);
    EXPECT_TRUE(a.io.waitFor([&](const auto&, const auto& written) { return holds(written, back); }));

    std::string state = b.runner.get();
    EXPECT_NE(state.find("endpoint=192.0.2.1:51820\n"), std::string::npos) << "b learnt a's endpoint\n" << state;
    EXPECT_NE(state.find("last_handshake_time_sec="), std::string::npos) << state;
    a.runner.stop();
    b.runner.stop();
    EXPECT_EQ(a.runner.failure(), std::nullopt);
    EXPECT_TRUE(a.errorLines().empty());
}

// Candidates and route reports from the caller's thread while the engine's threads probe and carry
// packets: both devices end on the direct path, their handshakes through the relay.
TEST(EngineRunner, GoesDirectWhileCandidatesAndRoutesAreAskedFromAnotherThread) {
    Side a("192.0.2.1:51820");
    Side b("192.0.2.2:51820");
    const Endpoint relay = *parseEndpoint("198.51.100.1:51820");
    a.io.connect(b.io);
    b.io.connect(a.io);
    a.io.relayThrough(relay);
    b.io.relayThrough(relay);
    for (auto [self, other, allowed] : {std::tuple{&a, &b, "10.99.0.2/32"}, std::tuple{&b, &a, "10.99.0.1/32"}}) {
        ASSERT_TRUE(
            self->runner.set(fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\n"
                                         "endpoint=198.51.100.1:51820\nallowed_ip={}\n",
                                         toHex(self->key), toHex(publicKeyOf(other->key)), allowed)));
        ASSERT_TRUE(self->runner.setCandidates(publicKeyOf(other->key), {other->io.endpoint()}));
        ASSERT_TRUE(self->runner.start());
    }
    auto there = ipv4Packet("10.99.0.1", "10.99.0.2", "there");
    a.io.fromSystem(there);
    EXPECT_TRUE(b.io.waitFor([&](const auto&, const auto& written) { return holds(written, there); }));
    auto directOn = [](Side& side) {
        auto routes = side.runner.routes();
        return routes.peers.size() == 1 && routes.peers[0].figures.kind == RouteKind::Direct;
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(directOn(a) && directOn(b)) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(a.runner.setCandidates(publicKeyOf(b.key), {b.io.endpoint()}));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(directOn(a));
    EXPECT_TRUE(directOn(b));
    EXPECT_EQ(a.runner.routes().peers[0].figures.direct, b.io.endpoint());
    auto back = ipv4Packet("10.99.0.2", "10.99.0.1", "back");
    b.io.fromSystem(back);
    EXPECT_TRUE(a.io.waitFor([&](const auto& sent, const auto& written) {
        return holds(written, back) && !sent.empty() && sent.back().destination == b.io.endpoint();
    }));
    EXPECT_FALSE(a.runner.setCandidates(publicKeyOf(newPrivateKey()), {}));
    EXPECT_TRUE(a.io.waitFor([&](const auto& sent, const auto&) {
        return std::all_of(sent.begin(), sent.end(), [&](const Datagram& d) {
            return messageType(d.bytes) != MessageType::Initiation || d.destination == relay;
        });
    }));
    a.runner.stop();
    b.runner.stop();
    EXPECT_TRUE(a.errorLines().empty());
}

TEST(EngineRunner, PortInUseLeavesTheDeviceWithoutUdpButConfigurable) {
    Side side("192.0.2.1:51820");
    side.io.portInUse_ = 51820;
    ASSERT_TRUE(side.runner.set(fmt::format("private_key={}\nlisten_port=51820\n", toHex(side.key))))
        << "before start the port is only recorded";
    auto started = side.runner.start();
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("address already in use"), std::string::npos) << started.error();

    EXPECT_EQ(uapiErrno(side.runner.set("listen_port=51820\n")), -EADDRINUSE);
    EXPECT_TRUE(
        side.runner.set(fmt::format("public_key={}\nallowed_ip=10.99.0.5/32\n", toHex(publicKeyOf(newPrivateKey())))));
    EXPECT_NE(side.runner.get().find("allowed_ip=10.99.0.5/32\n"), std::string::npos);
    EXPECT_TRUE(side.runner.set("listen_port=51821\n")) << "a free port binds";
    EXPECT_NE(side.runner.get().find("listen_port=51821\n"), std::string::npos);
    EXPECT_EQ(side.runner.failure(), std::nullopt) << "a port in use is no failure of the device";
}

TEST(EngineRunner, RefusedLinesAnswerTheirErrno) {
    Side side("192.0.2.1:51820");
    EXPECT_EQ(uapiErrno(side.runner.set("listen_port=70000\n")), -EINVAL);
    EXPECT_EQ(uapiErrno(side.runner.set("listen_port\n")), -EPROTO);
    EXPECT_EQ(uapiErrno(side.runner.set("no_such_key=1\n")), -EINVAL);
}

TEST(EngineRunner, FwmarkMarksTheSocketsAndZeroClearsIt) {
    Side side("192.0.2.1:51820");
    side.io.markRefused_ = 7;
    ASSERT_TRUE(side.runner.set("fwmark=51820\n"));
    EXPECT_EQ(side.io.mark(), 51820u);
    EXPECT_NE(side.runner.get().find("fwmark=51820\n"), std::string::npos);
    EXPECT_EQ(uapiErrno(side.runner.set("fwmark=7\n")), -EPERM) << "a mark the system refuses is reported";
    EXPECT_EQ(side.io.mark(), 51820u);
    EXPECT_NE(side.runner.get().find("fwmark=51820\n"), std::string::npos) << "the old mark is kept";
    EXPECT_EQ(uapiErrno(side.runner.set("fwmark=x\n")), -EINVAL);
    ASSERT_TRUE(side.runner.set("fwmark=0\n"));
    EXPECT_EQ(side.io.mark(), 0u);
    EXPECT_EQ(side.runner.get().find("fwmark="), std::string::npos);
}

TEST(EngineRunner, FailuresEndTheThreadsWithTheirCause) {
    struct Case {
        const char* name;
        std::function<void(FakePacketIo&)> breakIt;
        const char* cause;
    };
    const Case cases[] = {
        {"adapter gone", [](FakePacketIo& io) { io.breakTun(); }, "read TUN: File descriptor in bad state"},
        {"exception", [](FakePacketIo& io) { io.breakReceive(); }, "UDP receive thread: out of buffers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side("192.0.2.1:51820");
        ASSERT_TRUE(side.runner.set(fmt::format("private_key={}\nlisten_port=51820\n", toHex(side.key))));
        ASSERT_TRUE(side.runner.start());
        c.breakIt(side.io);
        auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!side.runner.failure() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(side.runner.failure(), std::optional<std::string>(c.cause));
        side.runner.stop();
        auto errors = side.errorLines();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], std::string("WireGuard engine stopped: ") + c.cause);
        EXPECT_EQ(errors[0].find(toHex(side.key)), std::string::npos);
        EXPECT_TRUE(side.runner.set("listen_port=51821\n")) << "configuration still answers";
    }
}

TEST(EngineRunner, SendsTheRelayHelloAtStartAndThenPeriodically) {
    Side side("192.0.2.1:51820", 10ms);
    const std::string hello = "Quintarel_HELLO:ABCD:CLIENTE:key:token";
    const Endpoint relay = *parseEndpoint("198.51.100.7:3478");
    side.runner.setRelayHello(RelayHello{relay, WipedString(hello)});
    ASSERT_TRUE(side.runner.set(fmt::format("private_key={}\nlisten_port=51820\n", toHex(side.key))));
    ASSERT_TRUE(side.runner.start());
    auto hellos = [&](const std::vector<Datagram>& sent) {
        return std::count_if(sent.begin(), sent.end(), [&](const Datagram& d) {
            return d.destination == relay && std::string(d.bytes.begin(), d.bytes.end()) == hello;
        });
    };
    EXPECT_TRUE(side.io.waitFor([&](const auto& sent, const auto&) { return hellos(sent) >= 3; }));
    side.runner.setRelayHello(std::nullopt);
    side.runner.stop();
}

}  // namespace
}  // namespace quintarel::wireguard
