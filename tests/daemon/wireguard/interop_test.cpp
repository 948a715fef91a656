// The protocol core against Debian's wireguard-go, over a real UDP socket on loopback inside a network
// namespace made by the test: handshakes started by either side, packets both ways, and a rekey on our
// side's injected clock.
#include "common/encoding.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/uapi_client.h"
#include "daemon/wireguard/uapi.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <thread>

namespace quintarel::wireguard {
namespace {

using namespace std::chrono_literals;
using daemon::testing::NetworkNamespace;

constexpr std::uint16_t kOurPort = 52000;
constexpr std::uint16_t kTheirPort = 51999;

std::uint16_t checksum(ByteView bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        sum += std::uint32_t{bytes[i]} << 8 | bytes[i + 1];
    }
    if (bytes.size() % 2) {
        sum += std::uint32_t{bytes.back()} << 8;
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

void putChecksum(std::vector<std::uint8_t>& packet, std::size_t at, std::size_t from, std::size_t to) {
    std::uint16_t value = checksum(ByteView(packet).subspan(from, to - from));
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value);
}

// An ICMP echo (type 8) or echo reply (type 0) between two IPv4 addresses.
std::vector<std::uint8_t> icmpEcho(std::uint8_t type, const char* source, const char* destination,
                                   std::uint16_t sequence) {
    std::vector<std::uint8_t> packet(20 + 8 + 16, 0);
    packet[0] = 0x45;
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 1;
    std::copy_n(parseIpAddress(source)->bytes.begin(), 4, packet.begin() + 12);
    std::copy_n(parseIpAddress(destination)->bytes.begin(), 4, packet.begin() + 16);
    putChecksum(packet, 10, 0, 20);
    packet[20] = type;
    packet[24] = 0x51;
    packet[26] = static_cast<std::uint8_t>(sequence >> 8);
    packet[27] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 28; i < packet.size(); ++i) {
        packet[i] = static_cast<std::uint8_t>(i);
    }
    putChecksum(packet, 22, 20, packet.size());
    return packet;
}

bool isIcmp(const std::vector<std::uint8_t>& packet, std::uint8_t type, std::uint16_t sequence) {
    return packet.size() >= 28 && packet[9] == 1 && packet[20] == type &&
           (std::uint16_t{packet[26]} << 8 | packet[27]) == sequence;
}

// Our engine on a UDP socket, run on the calling thread.
class EngineOnSocket {
public:
    explicit EngineOnSocket(Engine& engine) : engine_(engine) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(kOurPort);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the test socket");
        }
    }
    ~EngineOnSocket() { ::close(fd_); }

    // Our side's clock: real time plus a skew that tests move forward to reach timer thresholds.
    Instant now() const { return std::chrono::steady_clock::now() + skew; }

    void flush(Actions& out) {
        for (const Datagram& d : out.datagrams) {
            sockaddr_in to = loopback(d.destination.port);
            std::memcpy(&to.sin_addr, d.destination.address.bytes.data(), 4);
            ::sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        delivered.insert(delivered.end(), out.packets.begin(), out.packets.end());
        out = {};
    }

    // Runs the engine until `done` holds; false after a generous limit.
    bool runUntil(const std::function<bool()>& done) {
        auto limit = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < limit) {
            if (done()) {
                return true;
            }
            pollfd waiting{fd_, POLLIN, 0};
            Actions out;
            if (::poll(&waiting, 1, 20) == 1) {
                std::uint8_t buffer[2048];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n > 0) {
                    Endpoint source;
                    std::memcpy(source.address.bytes.data(), &from.sin_addr, 4);
                    source.port = ntohs(from.sin_port);
                    engine_.fromNetwork(source, ByteView(buffer, static_cast<std::size_t>(n)), now(), false, out);
                }
            }
            engine_.tick(now(), out);
            flush(out);
        }
        return false;
    }

    bool received(std::uint8_t type, std::uint16_t sequence) const {
        return std::any_of(delivered.begin(), delivered.end(),
                           [&](const auto& packet) { return isIcmp(packet, type, sequence); });
    }

    void sendPacket(const std::vector<std::uint8_t>& packet) {
        Actions out;
        engine_.fromTun(packet, now(), out);
        flush(out);
    }

    std::chrono::seconds skew{0};
    std::vector<std::vector<std::uint8_t>> delivered;

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    Engine& engine_;
    int fd_ = -1;
};

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon::testing::runningAsRoot()) {
            GTEST_SKIP() << "needs root for network namespaces and TUN adapters";
        }
        if (!daemon::linux_backend::findProgram("wireguard-go")) {
            GTEST_SKIP() << "wireguard-go is not installed";
        }
        netns_ = std::make_unique<NetworkNamespace>("qwg");
        interface_ = netns_->name();
        ASSERT_TRUE(netns_->run({"wireguard-go", interface_}));
        std::string theirs = fmt::format(
            "private_key={}\nlisten_port={}\npublic_key={}\npreshared_key={}\nendpoint=127.0.0.1:{}\n"
            "allowed_ip=10.77.0.1/32\n",
            toHex(theirKey_), kTheirPort, toHex(publicKeyOf(ourKey_)), toHex(psk_), kOurPort);
        auto set = daemon::linux_backend::uapiSet("/var/run/wireguard/" + interface_ + ".sock", theirs, 5s);
        ASSERT_TRUE(set) << set.error();
        ASSERT_TRUE(netns_->run({"ip", "address", "add", "10.77.0.2/24", "dev", interface_}));
        ASSERT_TRUE(netns_->run({"ip", "link", "set", interface_, "up"}));

        Actions out;
        ASSERT_TRUE(uapiSet(engine_,
                            fmt::format("private_key={}\npublic_key={}\npreshared_key={}\nendpoint=127.0.0.1:{}\n"
                                        "allowed_ip=10.77.0.2/32\n",
                                        toHex(ourKey_), toHex(publicKeyOf(theirKey_)), toHex(psk_), kTheirPort),
                            Instant{}, out));
    }

    void TearDown() override {
        if (netns_) {
            netns_->run({"ip", "link", "delete", interface_});
        }
        netns_.reset();
    }

    Key ourKey_ = newPrivateKey();
    Key theirKey_ = newPrivateKey();
    Key psk_ = newPrivateKey();
    Engine engine_{Engine::Options{}};
    std::unique_ptr<NetworkNamespace> netns_;
    std::string interface_;
};

TEST_F(Interop, OurHandshakeCarriesPingsAndSurvivesARekey) {
    daemon::testing::inNetworkNamespace(netns_->name(), [&] {
        EngineOnSocket side(engine_);
        side.sendPacket(icmpEcho(8, "10.77.0.1", "10.77.0.2", 1));
        ASSERT_TRUE(side.runUntil([&] { return side.received(0, 1); })) << "no echo reply";
        const Peer& peer = *engine_.peers().begin()->second;
        const Keypair* first = peer.current.get();

        // wireguard-go drops an initiation that follows the previous one within 20 ms.
        std::this_thread::sleep_for(50ms);
        side.skew = kRekeyAfterTime + 1s;
        side.sendPacket(icmpEcho(8, "10.77.0.1", "10.77.0.2", 2));
        EXPECT_TRUE(side.runUntil([&] { return side.received(0, 2) && peer.current.get() != first; }))
            << "the reply under the old session and a new session";
        side.sendPacket(icmpEcho(8, "10.77.0.1", "10.77.0.2", 3));
        EXPECT_TRUE(side.runUntil([&] { return side.received(0, 3); })) << "no reply under the new session";
    });
}

TEST_F(Interop, TheirHandshakeReachesUsAndWeAnswer) {
    bool pinged = false;
    std::thread ping([&] { pinged = netns_->run({"ping", "-c", "1", "-W", "10", "10.77.0.1"}).has_value(); });
    daemon::testing::inNetworkNamespace(netns_->name(), [&] {
        EngineOnSocket side(engine_);
        auto request = std::find_if(side.delivered.begin(), side.delivered.end(), [](const auto&) { return false; });
        bool echoed = side.runUntil([&] {
            request = std::find_if(side.delivered.begin(), side.delivered.end(),
                                   [](const auto& p) { return p.size() >= 28 && p[9] == 1 && p[20] == 8; });
            return request != side.delivered.end();
        });
        ASSERT_TRUE(echoed) << "no echo request from wireguard-go";
        std::uint16_t sequence = static_cast<std::uint16_t>((*request)[26] << 8 | (*request)[27]);
        std::vector<std::uint8_t> reply = icmpEcho(0, "10.77.0.1", "10.77.0.2", sequence);
        // The reply carries the request's identifier and payload, as ping checks both.
        reply.resize(request->size());
        std::copy(request->begin() + 24, request->end(), reply.begin() + 24);
        reply[3] = static_cast<std::uint8_t>(reply.size());
        reply[2] = static_cast<std::uint8_t>(reply.size() >> 8);
        reply[10] = reply[11] = 0;
        putChecksum(reply, 10, 0, 20);
        reply[22] = reply[23] = 0;
        putChecksum(reply, 22, 20, reply.size());
        side.sendPacket(reply);

        const Peer& peer = *engine_.peers().begin()->second;
        EXPECT_TRUE(peer.current && !peer.current->initiator) << "we answered their handshake";
        EXPECT_EQ(formatEndpoint(*peer.endpoint), fmt::format("127.0.0.1:{}", kTheirPort));
    });
    ping.join();
    EXPECT_TRUE(pinged) << "ping in the namespace got our reply";
}

}  // namespace
}  // namespace quintarel::wireguard
