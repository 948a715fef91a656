// Peers that get no answer, in a room that announces games by broadcast: two members who never met
// while their path was down, a member that is gone for good, and one that answered once and went
// silent. Each second both engines tick and the host sends a broadcast.
#include "tests/daemon/wireguard/engine_fixture.h"

#include <algorithm>

namespace quintarel::wireguard::testing {
namespace {

class SilentPeers : public ::testing::Test {
protected:
    static constexpr std::size_t kQueueLimit = 1024;

    Instant now = Instant{} + 1000s;
    const Instant start = now;
    std::chrono::system_clock::time_point wall() const {
        return std::chrono::system_clock::time_point{} + 1'700'000'000s + (now - start);
    }
    const Endpoint relay = *parseEndpoint("198.51.100.1:3478");
    const FanOutOptions fanOut{*parseIpAddress("10.99.0.255")};
    Node host{"192.0.2.1:51820", [this] { return wall(); }, kQueueLimit, fanOut};
    Node guest{"192.0.2.2:51820", [this] { return wall(); }, kQueueLimit, fanOut};
    bool pathUp = true;
    // Initiations each node sent, delivered or not.
    std::map<const Node*, std::size_t> initiations;
    const std::vector<std::uint8_t> broadcast = ipv4Packet("10.99.0.1", "10.99.0.255", "game here?");

    // As "/up" with a relay and "/add_peer" with a keepalive: each one a peer of the other.
    void join() {
        for (Node* self : {&host, &guest}) {
            Node& other = otherThan(*self);
            Actions out;
            ASSERT_TRUE(uapiSet(self->engine,
                                fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\nendpoint={}\n"
                                            "allowed_ip={}/32\npersistent_keepalive_interval=12\n",
                                            toHex(self->privateKey), toHex(other.publicKey), formatEndpoint(relay),
                                            self == &host ? "10.99.0.2" : "10.99.0.1"),
                                now, out));
            self->engine.setRelay(relay);
            self->engine.start(now, out);
            carry(*self, std::move(out));
        }
    }

    Node& otherThan(const Node& node) { return &node == &host ? guest : host; }

    // Carries `out` and every answer through the relay while the path is up, until the wire is quiet.
    void carry(Node& sender, Actions out) {
        std::deque<std::pair<Node*, Datagram>> pending;
        for (auto& d : out.datagrams) {
            pending.emplace_back(&sender, std::move(d));
        }
        sender.delivered.insert(sender.delivered.end(), out.packets.begin(), out.packets.end());
        sender.keepLogLines(out);
        while (!pending.empty()) {
            auto [from, datagram] = std::move(pending.front());
            pending.pop_front();
            initiations[from] += messageType(datagram.bytes) == MessageType::Initiation ? 1 : 0;
            if (!pathUp) {
                continue;
            }
            Node& to = otherThan(*from);
            Actions answer;
            to.engine.fromNetwork(relay, datagram.bytes, now, false, answer);
            to.delivered.insert(to.delivered.end(), answer.packets.begin(), answer.packets.end());
            to.keepLogLines(answer);
            for (auto& d : answer.datagrams) {
                pending.emplace_back(&to, std::move(d));
            }
        }
    }

    void second() {
        now += 1s;
        for (Node* node : {&host, &guest}) {
            Actions out;
            node->engine.tick(now, out);
            carry(*node, std::move(out));
        }
        Actions out;
        host.engine.fromTun(broadcast, now, out);
        carry(host, std::move(out));
    }
};

// Both were added while the relay path was down (a flood at the relay, a flaky link at join time),
// long enough for both handshakes to give up.
TEST_F(SilentPeers, TwoMembersWhoNeverMetDuringAnOutageMeetWithinAWakeOnceThePathIsBack) {
    pathUp = false;
    join();
    for (int s = 0; s < 120; ++s) {
        second();
    }
    ASSERT_TRUE(host.peerOf(guest).dormant);
    ASSERT_TRUE(guest.peerOf(host).dormant);

    pathUp = true;
    const Instant back = now;
    while (guest.delivered.empty() && now - back <= 2 * kDormantWakeInterval) {
        second();
    }
    ASSERT_FALSE(guest.delivered.empty()) << "the guest never heard the host's game";
    EXPECT_LE(now - back, kDormantWakeInterval + kRekeyTimeout);
    EXPECT_EQ(guest.delivered.back(), broadcast);
    EXPECT_FALSE(host.peerOf(guest).dormant);
    EXPECT_FALSE(guest.peerOf(host).dormant);
}

// A member that never comes: past its first handshake, a broadcast every second and the keepalive
// wake it once per interval, with a single initiation each time and no line in the log.
TEST_F(SilentPeers, AMemberThatNeverComesCostsABoundedNumberOfInitiationsAnHour) {
    pathUp = false;
    join();
    while (!host.peerOf(guest).dormant) {
        second();
    }
    const std::size_t firstCycle = initiations[&host];
    EXPECT_EQ(firstCycle, 1u + kMaxHandshakeAttempts);
    for (const Instant end = now + 1h; now < end;) {
        second();
    }
    const std::size_t anHour = initiations[&host] - firstCycle;
    EXPECT_GT(anHour, 0u) << "it is still tried now and then";
    EXPECT_LE(anHour, static_cast<std::size_t>(1h / kDormantWakeInterval));
    EXPECT_TRUE(host.peerOf(guest).dormant);
    EXPECT_TRUE(host.peerOf(guest).queue.empty()) << "no broadcast waits for it";
    EXPECT_EQ(std::count_if(host.logLines.begin(), host.logLines.end(),
                            [](const std::string& line) { return line.find("giving up") != std::string::npos; }),
              1);
}

// A member that answered once and then sends nothing (asleep, or staying in the room on purpose):
// its session expires and every broadcast copy would wait for a handshake it never answers.
TEST_F(SilentPeers, AMemberThatAnsweredOnceAndWentSilentHoldsFewBroadcasts) {
    join();
    second();
    ASSERT_FALSE(guest.delivered.empty());
    pathUp = false;
    auto waiting = [&](const std::vector<std::uint8_t>& packet) {
        const auto& queue = host.peerOf(guest).queue;
        return static_cast<std::size_t>(
            std::count_if(queue.begin(), queue.end(), [&](const auto& queued) { return queued.bytes == packet; }));
    };
    std::size_t most = 0;
    for (const Instant end = now + 10min; now < end;) {
        second();
        most = std::max(most, waiting(broadcast));
    }
    EXPECT_FALSE(host.peerOf(guest).dormant) << "it answered once";
    EXPECT_EQ(most, kBroadcastQueueLimit);
    EXPECT_GT(host.peerOf(guest).drops[Drop::QueueFull], 0u);

    // Unicast packets for it still wait up to the whole queue, and broadcasts push out only their own.
    const auto unicast = ipv4Packet("10.99.0.1", "10.99.0.2", "for you");
    for (std::size_t i = 0; i < kQueueLimit - kBroadcastQueueLimit; ++i) {
        Actions out;
        host.engine.fromTun(unicast, now, out);
        carry(host, std::move(out));
    }
    for (std::size_t i = 0; i <= kBroadcastQueueLimit; ++i) {
        now += 1s;
        Actions out;
        host.engine.fromTun(broadcast, now, out);
        carry(host, std::move(out));
    }
    EXPECT_EQ(waiting(unicast), kQueueLimit - kBroadcastQueueLimit);
    EXPECT_EQ(waiting(broadcast), kBroadcastQueueLimit);
}

}  // namespace
}  // namespace quintarel::wireguard::testing
