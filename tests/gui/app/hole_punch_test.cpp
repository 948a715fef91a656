#include "gui/app/hole_punch.h"
#include "gui/app/platform/udp.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::gui {
namespace {

using platform::AddressFamily;
using platform::UdpSocket;
using quintarel::testing::FakeResolver;

constexpr std::string_view kKey = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";

// A relay on loopback: the socket that receives the hellos.
struct LoopbackRelay {
    UdpSocket socket = *UdpSocket::bindLoopback(AddressFamily::ipv4, 0);
    std::string endpoint = "127.0.0.1:" + std::to_string(*socket.localPort());

    std::vector<platform::Datagram> receiveAll() {
        std::vector<platform::Datagram> received;
        while (auto datagram = socket.receive(std::chrono::milliseconds(received.size() < 5 ? 5000 : 100))) {
            received.push_back(*datagram);
        }
        return received;
    }
};

std::uint16_t freePort() {
    auto probe = UdpSocket::bind(AddressFamily::ipv4, 0);
    return *probe->localPort();
}

HelloOptions fast(std::uint16_t port) { return HelloOptions{port, std::chrono::milliseconds(1)}; }

TEST(HolePunch, FiveIdenticalHellosFromTheTunnelPortThenThePortIsFree) {
    quintarel::testing::LogCapture log;
    LoopbackRelay relay;
    std::uint16_t port = freePort();

    FakeResolver resolver;
    std::string returned =
        perforarCGNAT("http://ignored", relay.endpoint, "AB12", "HOST", kKey, "tok-1", resolver, fast(port));

    EXPECT_EQ(returned, relay.endpoint);
    auto hellos = relay.receiveAll();
    ASSERT_EQ(hellos.size(), 5u);
    for (const auto& hello : hellos) {
        EXPECT_EQ(hello.payload, "Quintarel_HELLO:AB12:HOST:" + std::string(kKey) + ":tok-1");
        EXPECT_EQ(hello.from.port, port);
    }
    EXPECT_TRUE(
        log.contains("[CGNAT] HELLO enviado a " + relay.endpoint + " desde puerto " + std::to_string(port) + "\n"));
    EXPECT_TRUE(UdpSocket::bind(AddressFamily::ipv4, port).has_value()) << "the tunnel must be able to bind the port";
    EXPECT_TRUE(resolver.asked().empty()) << "an address literal needs no lookup";
}

TEST(HolePunch, ARelayNameIsLookedUpThroughTheResolver) {
    LoopbackRelay relay;
    FakeResolver resolver;
    resolver.answer("relay.example", std::vector<std::string>{"2001:db8::9", "127.0.0.1"});
    const std::string named = "relay.example:" + std::to_string(*relay.socket.localPort());

    EXPECT_EQ(perforarCGNAT("", named, "AB12", "HOST", kKey, "t", resolver, fast(0)), named);

    EXPECT_EQ(relay.receiveAll().size(), 5u) << "the first IPv4 address of the answer";
    EXPECT_EQ(resolver.asked(), std::vector<std::string>{"relay.example"});
}

TEST(HolePunch, PayloadLengthFollowsTheRole) {
    struct Case {
        std::string_view role;
        std::size_t fixedLength;
    };
    for (const auto& c : {Case{"HOST", 71}, Case{"CLIENTE", 74}}) {
        SCOPED_TRACE(c.role);
        LoopbackRelay relay;
        FakeResolver resolver;
        perforarCGNAT("", relay.endpoint, "ZZ99", c.role, kKey, "udp-token", resolver, fast(0));
        auto hellos = relay.receiveAll();
        ASSERT_EQ(hellos.size(), 5u);
        EXPECT_EQ(hellos[0].payload.size(), c.fixedLength + std::string_view("udp-token").size());
    }
}

TEST(HolePunch, TakenPortFallsBackToAnEphemeralOne) {
    quintarel::testing::LogCapture log;
    LoopbackRelay relay;
    auto taken = UdpSocket::bind(AddressFamily::ipv4, 0);
    std::uint16_t port = *taken->localPort();

    FakeResolver resolver;
    EXPECT_EQ(perforarCGNAT("", relay.endpoint, "AB12", "CLIENTE", kKey, "t", resolver, fast(port)), relay.endpoint);

    auto hellos = relay.receiveAll();
    ASSERT_EQ(hellos.size(), 5u);
    std::uint16_t used = hellos[0].from.port;
    EXPECT_NE(used, port);
    EXPECT_TRUE(log.contains("[CGNAT] Puerto " + std::to_string(port) + " ocupado, usando puerto efímero: "));
    EXPECT_TRUE(log.contains(" desde puerto " + std::to_string(used) + "\n"));
}

TEST(HolePunch, UnresolvableRelaySendsNothingAndReturnsTheEndpoint) {
    for (const std::string endpoint : {"127.0.0.1:99999", "relay.example:51820"}) {
        SCOPED_TRACE(endpoint);
        quintarel::testing::LogCapture log;
        FakeResolver resolver;  // knows no name
        EXPECT_EQ(perforarCGNAT("", endpoint, "AB12", "HOST", kKey, "t", resolver, fast(0)), endpoint);
        EXPECT_TRUE(log.contains("[CGNAT] Error resolviendo dirección: "));
        EXPECT_FALSE(log.contains("HELLO enviado"));
    }
}

TEST(HolePunch, ChosenEndpointIsAlwaysTheRelay) {
    quintarel::testing::LogCapture log;
    jugadorServidor player{.Pubkey = std::string(kKey),
                            .Nombre = "Ana",
                            .VirtualIP = "10.99.0.2",
                            .EndpointLocal = "192.168.1.4:51820",
                            .PublicIP = "198.51.100.3",
                            .Endpoint = "198.51.100.3:4000",
                            .Rol = "CLIENTE"};
    EXPECT_EQ(elegirEndpoint("203.0.113.1:51820", player), "203.0.113.1:51820");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("[DEBUG] Usando relay (público): 203.0.113.1:51820\n"));
}

}  // namespace
}  // namespace quintarel::gui
