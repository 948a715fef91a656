#pragma once

#include "common/encoding.h"
#include "daemon/wireguard/engine.h"
#include "daemon/wireguard/uapi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace quintarel::wireguard::testing {

using namespace std::chrono_literals;

// One engine with the address its datagrams come from and what it delivered to its TUN adapter.
struct Node {
    Key privateKey = newPrivateKey();
    Key publicKey = publicKeyOf(privateKey);
    Endpoint endpoint;
    std::vector<std::string> logLines;
    std::vector<std::vector<std::uint8_t>> delivered;
    Engine engine;

    Node(const char* address, std::function<std::chrono::system_clock::time_point()> wallClock, std::size_t queueLimit,
         std::optional<FanOutOptions> fanOut = std::nullopt)
        : endpoint(*parseEndpoint(address)), engine(options(queueLimit, std::move(wallClock), std::move(fanOut))) {}

    static Engine::Options options(std::size_t queueLimit,
                                   std::function<std::chrono::system_clock::time_point()> wallClock,
                                   std::optional<FanOutOptions> fanOut) {
        Engine::Options options;
        options.queueLimit = queueLimit;
        options.wallClock = std::move(wallClock);
        options.fanOut = std::move(fanOut);
        return options;
    }

    void keepLogLines(const Actions& out) { logLines.insert(logLines.end(), out.logLines.begin(), out.logLines.end()); }

    Peer& peerOf(const Node& other) { return *engine.findPeer(other.publicKey); }
};

// An IPv4 packet from `source` to `destination` carrying `payload`.
inline std::vector<std::uint8_t> ipv4Packet(const char* source, const char* destination, std::string_view payload) {
    std::vector<std::uint8_t> packet(20 + payload.size(), 0);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 17;
    auto from = parseIpAddress(source)->bytes;
    auto to = parseIpAddress(destination)->bytes;
    std::copy_n(from.begin(), 4, packet.begin() + 12);
    std::copy_n(to.begin(), 4, packet.begin() + 16);
    std::copy(payload.begin(), payload.end(), packet.begin() + 20);
    return packet;
}

// An IPv6 packet (UDP as next header) from `source` to `destination` carrying `payload`.
inline std::vector<std::uint8_t> ipv6Packet(const char* source, const char* destination, std::string_view payload) {
    std::vector<std::uint8_t> packet(40 + payload.size(), 0);
    packet[0] = 0x60;
    packet[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    packet[5] = static_cast<std::uint8_t>(payload.size());
    packet[6] = 17;
    packet[7] = 64;
    auto from = parseIpAddress(source)->bytes;
    auto to = parseIpAddress(destination)->bytes;
    std::copy(from.begin(), from.end(), packet.begin() + 8);
    std::copy(to.begin(), to.end(), packet.begin() + 24);
    std::copy(payload.begin(), payload.end(), packet.begin() + 40);
    return packet;
}

inline std::size_t countOfType(const Actions& actions, MessageType type) {
    std::size_t n = 0;
    for (const auto& d : actions.datagrams) {
        n += messageType(d.bytes) == type ? 1 : 0;
    }
    return n;
}

// Two engines, "a" (10.0.0.1) and "b" (10.0.0.2), that know each other, joined by an in-memory wire;
// after useRelay(), through a relay that forwards each one's datagrams to the other.
class EnginePair : public ::testing::Test {
protected:
    static constexpr std::size_t kQueueLimit = 4;

    // Wall time runs with the injected clock, from 1'700'000'000 s after 1970 at the start of a test.
    Instant now = Instant{} + 1000s;
    const Instant start = now;
    std::chrono::system_clock::time_point wall() const {
        return std::chrono::system_clock::time_point{} + 1'700'000'000s + (now - start);
    }
    Node a{"192.0.2.1:51820", [this] { return wall(); }, kQueueLimit};
    Node b{"192.0.2.2:51820", [this] { return wall(); }, kQueueLimit};
    Key psk = newPrivateKey();
    Node* loaded = nullptr;  // the node that reports being under load
    std::vector<Datagram> wire;  // every datagram delivered, in order
    std::optional<Endpoint> relay;
    // Datagrams the wire loses.
    std::function<bool(const Datagram&)> wireLoses;

    void SetUp() override {
        configure(a, b, "10.0.0.2/32");
        configure(b, a, "10.0.0.1/32");
    }

    void configure(Node& self, Node& other, const char* allowed) {
        Actions out;
        std::string text = fmt::format(
            "private_key={}\nlisten_port=51820\npublic_key={}\npreshared_key={}\nendpoint={}\nallowed_ip={}\n",
            toHex(self.privateKey), toHex(other.publicKey), toHex(psk), formatEndpoint(other.endpoint), allowed);
        ASSERT_TRUE(uapiSet(self.engine, text, now, out));
        self.engine.start(now, out);
        ASSERT_TRUE(out.datagrams.empty());
    }

    Node& receiverOf(const Datagram& d) { return d.destination == a.endpoint ? a : b; }
    Node& otherThan(Node& n) { return &n == &a ? b : a; }

    // As "/up" with a relay raises both tunnels, and "/add_peer" gives the relay as each one's endpoint.
    void useRelay() {
        relay = *parseEndpoint("198.51.100.1:3478");
        for (Node* node : {&a, &b}) {
            node->engine.setRelay(relay);
            node->peerOf(otherThan(*node)).endpoint = relay;
        }
    }

    // Carries `out`, sent by `sender`, and everything sent in answer, until the wire is quiet.
    void deliver(Node& sender, Actions out) {
        std::deque<std::pair<Node*, Datagram>> pending;
        for (auto& d : out.datagrams) {
            pending.emplace_back(&sender, std::move(d));
        }
        sender.delivered.insert(sender.delivered.end(), out.packets.begin(), out.packets.end());
        sender.keepLogLines(out);
        while (!pending.empty()) {
            auto [from, datagram] = std::move(pending.front());
            pending.pop_front();
            if (wireLoses && wireLoses(datagram)) {
                continue;
            }
            bool relayed = relay && datagram.destination == *relay;
            Node& to = relayed ? otherThan(*from) : receiverOf(datagram);
            Actions answer;
            to.engine.fromNetwork(relayed ? *relay : from->endpoint, datagram.bytes, now, &to == loaded, answer);
            wire.push_back(std::move(datagram));
            to.delivered.insert(to.delivered.end(), answer.packets.begin(), answer.packets.end());
            to.keepLogLines(answer);
            for (auto& d : answer.datagrams) {
                pending.emplace_back(&to, std::move(d));
            }
        }
    }

    Actions fromTun(Node& node, const std::vector<std::uint8_t>& packet) {
        Actions out;
        node.engine.fromTun(packet, now, out);
        node.keepLogLines(out);
        return out;
    }

    Actions tick(Node& node) {
        Actions out;
        node.engine.tick(now, out);
        node.keepLogLines(out);
        return out;
    }

    void send(Node& node, const std::vector<std::uint8_t>& packet) { deliver(node, fromTun(node, packet)); }

    void handshake() {
        send(a, ipv4Packet("10.0.0.1", "10.0.0.2", "hello"));
        ASSERT_EQ(b.delivered.size(), 1u);
        b.delivered.clear();
    }
};

}  // namespace quintarel::wireguard::testing
