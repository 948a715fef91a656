#include "gui/app/hole_punch.h"
#include "gui/app/platform/udp.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::gui {
namespace {

using platform::AddressFamily;
using platform::UdpSocket;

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

    std::string returned = perforarCGNAT("http://ignored", relay.endpoint, "AB12", "HOST", kKey, "tok-1", fast(port));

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
}

TEST(HolePunch, PayloadLengthFollowsTheRole) {
    struct Case {
        std::string_view rol;
        std::size_t fixedLength;
    };
    for (const auto& c : {Case{"HOST", 71}, Case{"CLIENTE", 74}}) {
        SCOPED_TRACE(c.rol);
        LoopbackRelay relay;
        perforarCGNAT("", relay.endpoint, "ZZ99", c.rol, kKey, "udp-token", fast(0));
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

    EXPECT_EQ(perforarCGNAT("", relay.endpoint, "AB12", "CLIENTE", kKey, "t", fast(port)), relay.endpoint);

    auto hellos = relay.receiveAll();
    ASSERT_EQ(hellos.size(), 5u);
    std::uint16_t used = hellos[0].from.port;
    EXPECT_NE(used, port);
    EXPECT_TRUE(log.contains("[CGNAT] Puerto " + std::to_string(port) + " ocupado, usando puerto efímero: "));
    EXPECT_TRUE(log.contains(" desde puerto " + std::to_string(used) + "\n"));
}

TEST(HolePunch, UnresolvableRelaySendsNothingAndReturnsTheEndpoint) {
    quintarel::testing::LogCapture log;
    EXPECT_EQ(perforarCGNAT("", "127.0.0.1:99999", "AB12", "HOST", kKey, "t", fast(0)), "127.0.0.1:99999");
    EXPECT_TRUE(log.contains("[CGNAT] Error resolviendo dirección: "));
    EXPECT_FALSE(log.contains("HELLO enviado"));
}

TEST(HolePunch, ChosenEndpointIsAlwaysTheRelay) {
    quintarel::testing::LogCapture log;
    jugadorServidor jugador{.Pubkey = std::string(kKey),
                            .Nombre = "Ana",
                            .VirtualIP = "10.99.0.2",
                            .EndpointLocal = "192.168.1.4:51820",
                            .PublicIP = "198.51.100.3",
                            .Endpoint = "198.51.100.3:4000",
                            .Rol = "CLIENTE"};
    EXPECT_EQ(elegirEndpoint("203.0.113.1:51820", jugador), "203.0.113.1:51820");
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("[DEBUG] Usando relay (público): 203.0.113.1:51820\n"));
}

}  // namespace
}  // namespace quintarel::gui
