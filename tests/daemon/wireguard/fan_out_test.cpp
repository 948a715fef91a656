/*
 * Checks how an engine copies an IPv4 broadcast or multicast packet to all its peers, and how it
 * limits that. The sender has one token bucket for what it copies, and a receiver has one for each
 * peer, so both ends are tested. The first two tests call the limiter and the address check
 * directly; the rest run three engines in a Room, where deliver passes datagrams around until none
 * is left. The clock moves only when a test moves it, so a number of packets sent in one loop is
 * measured against a bucket that does not refill.
 */
#include "common/wireguard/messages.h"
#include "tests/daemon/wireguard/engine_fixture.h"

#include <algorithm>
#include <array>
#include <memory>

namespace quintarel::wireguard::testing {
namespace {

using Packets = std::vector<std::vector<std::uint8_t>>;

// The limits are small so that a test can reach them with a few packets and count exactly. What a
// receiver accepts from one peer has the same rate as what an engine sends but twice the burst, 10
// against 5.
FanOutOptions roomFanOut() {
    FanOutOptions options;
    options.lanBroadcast = *parseIpAddress("10.99.0.255");
    options.perSecond = 10;
    options.burst = 5;
    options.peerPerSecond = 10;
    options.peerBurst = 10;
    options.reportInterval = 60s;
    return options;
}

// An engine built to ignore the limit on what it sends.
FanOutOptions unlimitedFanOut() {
    FanOutOptions options = roomFanOut();
    // Only the sending side is opened, far above the 200 packets a test sends. The limits on what
    // this engine accepts from its peers stay as in roomFanOut.
    options.perSecond = 1'000'000;
    options.burst = 1'000'000;
    return options;
}

// A rate and burst of zero behave like one each, so a zero in the settings cannot silence
// broadcasts for good. In each pass the first packet is admitted and the second, at the same
// instant, is refused; one second later the token is back.
TEST(FanOutLimits, ALimitOfZeroStillAllowsOnePacketASecond) {
    FanOutOptions options = roomFanOut();
    options.perSecond = 0;
    options.burst = 0;
    options.peerPerSecond = 0;
    options.peerBurst = 0;
    FanOut fanOut(options);
    // The bucket belongs to the caller and starts empty. The same one goes through both passes, as
    // it would when it is kept with a peer.
    std::optional<TokenBucket> peerBucket;
    std::optional<std::string> logLine;
    const Instant start = Instant{} + 1000s;
    for (const Instant now : {start, start + 1s}) {
        EXPECT_TRUE(fanOut.admit(now, logLine));
        EXPECT_FALSE(fanOut.admit(now, logLine));
        EXPECT_TRUE(fanOut.admitFrom(peerBucket, now, logLine));
        EXPECT_FALSE(fanOut.admitFrom(peerBucket, now, logLine));
    }
}

TEST(FanOutDestinations, BroadcastAndMulticastOfIpv4Only) {
    auto lan = *parseIpAddress("10.99.0.255");
    struct Case {
        const char* destination;
        bool everyPeer;
    };
    for (const Case& c : {Case{"10.99.0.255", true}, Case{"255.255.255.255", true}, Case{"224.0.0.1", true},
                          Case{"239.255.255.250", true}, Case{"239.1.2.3", true}, Case{"10.99.0.2", false},
                          Case{"10.98.0.255", false}, Case{"223.255.255.255", false}, Case{"240.0.0.1", false},
                          Case{"ff02::1", false}, Case{"fd00::ff", false}}) {
        EXPECT_EQ(reachesEveryPeer(*parseIpAddress(c.destination), lan), c.everyPeer) << c.destination;
    }
}

// Three members of a room, 10.99.0.1 to 10.99.0.3, each a peer of the other two, joined by an
// in-memory wire; `plain` is a fourth engine without fan-out. The second member's fan-out may differ.
class Room : public ::testing::Test {
protected:
    explicit Room(FanOutOptions second = roomFanOut())
        : nodes{std::make_unique<Node>("192.0.2.1:51820", [this] { return wall(); }, 16, roomFanOut()),
                std::make_unique<Node>("192.0.2.2:51820", [this] { return wall(); }, 16, std::move(second)),
                std::make_unique<Node>("192.0.2.3:51820", [this] { return wall(); }, 16, roomFanOut())} {}

    // Members are set up in the order they are declared. The clock callback handed to the nodes
    // reads now, so it has to come before them.
    Instant now = Instant{} + 1000s;
    std::chrono::system_clock::time_point wall() const {
        // The wall clock follows now: at the start, with now at 1000 s, it shows 1'700'001'000 s
        // since the epoch.
        return std::chrono::system_clock::time_point{} + 1'700'000'000s + (now - Instant{});
    }
    std::array<std::unique_ptr<Node>, 3> nodes;
    // These names refer into nodes, so they must be declared after it.
    Node& a = *nodes[0];
    Node& b = *nodes[1];
    Node& c = *nodes[2];

    void SetUp() override {
        // Each engine gets the other two as peers, with one address each: index j becomes
        // 10.99.0.(j + 1), so nodes[1] is 10.99.0.2. What start returns is not delivered, and a
        // test begins without sessions.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::string text = "private_key=" + toHex(nodes[i]->privateKey) + "\n";
            for (std::size_t j = 0; j < nodes.size(); ++j) {
                if (j != i) {
                    text += fmt::format("public_key={}\nendpoint={}\nallowed_ip=10.99.0.{}/32\n",
                                        toHex(nodes[j]->publicKey), formatEndpoint(nodes[j]->endpoint), j + 1);
                }
            }
            Actions out;
            ASSERT_TRUE(uapiSet(nodes[i]->engine, text, now, out));
            nodes[i]->engine.start(now, out);
        }
    }

    // Expects a datagram addressed to one of the three nodes, since the result of the search is
    // used without a further check. The first star gives the unique_ptr, the second the node.
    Node& receiverOf(const Datagram& d) {
        return **std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n->endpoint == d.destination; });
    }

    // Works through a queue in the order of sending. Answers go to its end, so one call carries an
    // initiation, the response and the packets that waited for the session, all at the same moment
    // of the clock.
    void deliver(Node& sender, Actions out) {
        std::deque<std::pair<Node*, Datagram>> pending;
        for (auto& d : out.datagrams) {
            pending.emplace_back(&sender, std::move(d));
        }
        sender.keepLogLines(out);
        while (!pending.empty()) {
            // The entry is moved out before pop_front destroys it.
            auto [from, datagram] = std::move(pending.front());
            pending.pop_front();
            Node& to = receiverOf(datagram);
            Actions answer;
            to.engine.fromNetwork(from->endpoint, datagram.bytes, now, false, answer);
            to.delivered.insert(to.delivered.end(), answer.packets.begin(), answer.packets.end());
            to.keepLogLines(answer);
            for (auto& d : answer.datagrams) {
                pending.emplace_back(&to, std::move(d));
            }
        }
    }

    // Returns what the engine wants to send without delivering it, so that a test can look at the
    // datagrams first.
    Actions fromTun(Node& node, const std::vector<std::uint8_t>& packet) {
        Actions out;
        node.engine.fromTun(packet, now, out);
        return out;
    }

    void send(Node& node, const std::vector<std::uint8_t>& packet) { deliver(node, fromTun(node, packet)); }

    // Log lines and counters are kept, so a test that clears the packets still compares those with
    // totals since its start.
    void clearDelivered() {
        for (auto& n : nodes) {
            n->delivered.clear();
        }
    }
};

TEST_F(Room, BroadcastAndMulticastReachEveryPeerUnchangedAndUnicastOneOnly) {
    // Four packets at one instant stay within the burst of 5, so the limit plays no part here.
    for (const char* destination : {"10.99.0.255", "255.255.255.255", "239.1.2.3", "224.0.0.22"}) {
        auto packet = ipv4Packet("10.99.0.1", destination, "who is there?");
        send(a, packet);
        EXPECT_EQ(b.delivered, Packets{packet}) << destination;
        EXPECT_EQ(c.delivered, Packets{packet}) << destination;
        EXPECT_TRUE(a.delivered.empty());
        clearDelivered();
    }
    // The answer to a discovery query is plain unicast.
    auto answer = ipv4Packet("10.99.0.2", "10.99.0.1", "here");
    Actions out = fromTun(b, answer);
    ASSERT_EQ(out.datagrams.size(), 1u);
    EXPECT_EQ(out.datagrams[0].destination, a.endpoint);
    deliver(b, std::move(out));
    EXPECT_EQ(a.delivered, Packets{answer});
    EXPECT_TRUE(c.delivered.empty());
}

TEST_F(Room, FirstBroadcastStartsAHandshakeWithEachPeerAndWaitsInItsQueue) {
    // One packet leads to two initiations, one per peer, and a copy waits in each peer's queue
    // until that handshake is done.
    Actions out = fromTun(a, ipv4Packet("10.99.0.1", "10.99.0.255", "first"));
    ASSERT_EQ(out.datagrams.size(), 2u);
    EXPECT_EQ(countOfType(out, MessageType::Initiation), 2u);
    deliver(a, std::move(out));
    EXPECT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(c.delivered.size(), 1u);

    // With sessions in place each copy is one transport message to each peer.
    Actions second = fromTun(a, ipv4Packet("10.99.0.1", "10.99.0.255", "second"));
    EXPECT_EQ(countOfType(second, MessageType::Transport), 2u);
    EXPECT_EQ(second.datagrams.size(), 2u);
}

TEST_F(Room, ReceivedBroadcastNeedsTheSendersOwnSourceAddress) {
    send(a, ipv4Packet("10.99.0.1", "10.99.0.255", "hello"));
    clearDelivered();
    // Both packets claim a source that is not b's. The check of a peer's allowed addresses applies
    // to broadcasts too, so one member cannot speak for another or leak its home network into the
    // room.
    send(b, ipv4Packet("10.99.0.3", "10.99.0.255", "pretending to be c"));
    send(b, ipv4Packet("192.168.1.20", "255.255.255.255", "from b's own LAN"));
    EXPECT_TRUE(a.delivered.empty());
    EXPECT_TRUE(c.delivered.empty());
}

TEST_F(Room, WithoutFanOutBroadcastAndIpv6MulticastGoNowhere) {
    Node plain("192.0.2.9:51820", [this] { return wall(); }, 16);
    Actions out;
    ASSERT_TRUE(uapiSet(plain.engine,
                        fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=10.99.0.1/32\n",
                                    toHex(plain.privateKey), toHex(a.publicKey), formatEndpoint(a.endpoint)),
                        now, out));
    EXPECT_TRUE(fromTun(plain, ipv4Packet("10.99.0.9", "10.99.0.255", "x")).datagrams.empty());
    EXPECT_TRUE(fromTun(plain, ipv4Packet("10.99.0.9", "239.1.2.3", "x")).datagrams.empty());
    // a does have fan-out, and still nothing is sent: IPv6 multicast does not take part, and
    // sent() shows that it did not use the limiter either.
    EXPECT_TRUE(fromTun(a, ipv6Packet("fe80::1", "ff02::1", "x")).datagrams.empty());
    EXPECT_EQ(a.engine.fanOut()->sent(), 0u);
    EXPECT_EQ(plain.engine.fanOut(), nullptr);
}

TEST_F(Room, BroadcastPastTheBurstIsDroppedCountedAndReportedWhileUnicastFlows) {
    auto query = ipv4Packet("10.99.0.1", "10.99.0.255", "q");
    const Instant firstDrop = now;
    for (int i = 0; i < 20; ++i) {
        send(a, query);
    }
    EXPECT_EQ(b.delivered.size(), 5u) << "the burst";
    EXPECT_EQ(c.delivered.size(), 5u);
    // The reference reads the live counters, so the later checks see the new totals. sent() counts
    // packets, not copies: 5, although two peers received each of them.
    const FanOut& counts = *a.engine.fanOut();
    EXPECT_EQ(counts.sent(), 5u);
    EXPECT_EQ(counts.dropped(), 15u);
    EXPECT_EQ(a.engine.drops()[Drop::BroadcastOverLimit], 15u);
    auto overLimit = [&] {
        return std::count_if(a.logLines.begin(), a.logLines.end(),
                             [](const std::string& l) { return l.starts_with("Broadcast and multicast over"); });
    };
    EXPECT_EQ(overLimit(), 1) << "the first drop is logged at once, the rest waits for the summary";

    auto unicast = ipv4Packet("10.99.0.1", "10.99.0.2", "still here");
    send(a, unicast);
    EXPECT_EQ(b.delivered.back(), unicast);

    // The bucket refills at its rate: 10 a second.
    clearDelivered();
    // 500 ms at 10 a second give 5 tokens. Of the next 20 packets 5 pass and 15 are dropped, which
    // makes 30 drops in all.
    now += 500ms;
    for (int i = 0; i < 20; ++i) {
        send(a, query);
    }
    EXPECT_EQ(b.delivered.size(), 5u);
    EXPECT_EQ(counts.dropped(), 30u);

    ASSERT_TRUE(counts.nextReport());
    // The time of the summary is counted from the first drop, not from the latest one, so a
    // lasting flood cannot push it back.
    EXPECT_EQ(*counts.nextReport(), firstDrop + 60s);
    // Session timers may be due earlier, so the engine's deadline is only required not to be later
    // than the summary.
    EXPECT_LE(*a.engine.nextDeadline(), firstDrop + 60s) << "the summary wakes the timer";
    now = firstDrop + 60s;
    Actions summary;
    a.engine.tick(now, summary);
    ASSERT_EQ(summary.logLines.size(), 1u) << "nothing was dropped on the receiving side";
    EXPECT_EQ(summary.logLines[0],
              "Broadcast and multicast: 30 packets dropped over the limit in the last 60 s (30 dropped, 10 sent "
              "to the peers since the start)");

    // A quiet period ends the summaries; the next drop is logged at once again.
    now += 60s;
    Actions quiet;
    a.engine.tick(now, quiet);
    EXPECT_TRUE(quiet.logLines.empty());
    now += 60s;
    // The bucket has refilled to its burst of 5 and no further, so the sixth packet is the first
    // one dropped.
    for (int i = 0; i < 6; ++i) {
        send(a, query);
    }
    EXPECT_EQ(overLimit(), 2);
}

// Each receiver holds each peer to about the limit that peer's own engine keeps, so a member whose
// engine ignores it floods no other member's programs.
class RoomWithAnUnlimitedMember : public Room {
protected:
    RoomWithAnUnlimitedMember() : Room(unlimitedFanOut()) {}

    static std::size_t dropLines(const Node& node) {
        return std::count_if(node.logLines.begin(), node.logLines.end(), [](const std::string& l) {
            return l.find("that one peer may deliver") != std::string::npos;
        });
    }
};

TEST_F(RoomWithAnUnlimitedMember, EachReceiverDropsWhatOnePeerSendsOverItsLimit) {
    auto flood = ipv4Packet("10.99.0.2", "239.1.2.3", "flood");
    for (int i = 0; i < 200; ++i) {
        send(b, flood);
    }
    EXPECT_EQ(b.engine.fanOut()->sent(), 200u) << "the sender let all of it through";
    for (Node* receiver : {&a, &c}) {
        // All 200 packets arrive at one instant, so the 10 tokens of b's bucket are used up at
        // once and 190 packets are dropped. Each receiver keeps its own bucket, so both see the
        // same numbers.
        EXPECT_EQ(receiver->delivered.size(), 10u) << "the peer's burst";
        EXPECT_EQ(receiver->engine.fanOut()->droppedFromPeers(), 190u);
        EXPECT_EQ(receiver->peerOf(b).drops[Drop::BroadcastOverLimit], 190u);
        EXPECT_EQ(dropLines(*receiver), 1u) << "the first drop is logged at once";
        EXPECT_EQ(receiver->logLines.back(),
                  "Peer " + toBase64(b.publicKey).substr(0, 8) +
                      "...: broadcast and multicast over the limit of 10 packets a second (burst 10) that one peer "
                      "may deliver: dropping the excess");
    }
    const Instant firstDrop = now;

    // Unicast from the same peer, and broadcast from another peer, are not held by its bucket.
    clearDelivered();
    auto unicast = ipv4Packet("10.99.0.2", "10.99.0.1", "unicast");
    send(b, unicast);
    auto other = ipv4Packet("10.99.0.3", "10.99.0.255", "another member");
    send(c, other);
    EXPECT_EQ(a.delivered, (Packets{unicast, other}));

    // The bucket refills at its rate.
    clearDelivered();
    // 300 ms at 10 a second give 3 tokens. Of 20 packets 17 are dropped, and 190 + 17 = 207.
    now += 300ms;
    for (int i = 0; i < 20; ++i) {
        send(b, flood);
    }
    EXPECT_EQ(a.delivered.size(), 3u);
    EXPECT_EQ(a.engine.fanOut()->droppedFromPeers(), 207u);
    EXPECT_EQ(dropLines(a), 1u) << "further drops wait for the summary";
    // Drops from the peers and drops of the engine's own packets are counted apart, so the log can
    // tell which side went over its limit.
    EXPECT_EQ(a.engine.fanOut()->dropped(), 0u) << "nothing of a's own was over its limit";

    ASSERT_TRUE(a.engine.nextDeadline());
    EXPECT_LE(*a.engine.nextDeadline(), firstDrop + 60s) << "the summary wakes the timer";
    now = firstDrop + 60s;
    Actions summary;
    a.engine.tick(now, summary);
    EXPECT_EQ(summary.logLines, (std::vector<std::string>{
                                    "Broadcast and multicast from the peers: 207 packets dropped over the limit of "
                                    "one peer in the last 60 s (207 dropped since the start)"}));
    now += 60s;
    Actions quiet;
    a.engine.tick(now, quiet);
    EXPECT_TRUE(quiet.logLines.empty());
    EXPECT_FALSE(a.engine.fanOut()->nextReport()) << "no more summaries after a quiet period";
}

// A member that keeps to its limit loses nothing at the receivers, bursts included.
TEST_F(Room, WhatAnEngineSendsWithinItsLimitIsNeverDroppedByTheReceivers) {
    auto query = ipv4Packet("10.99.0.1", "10.99.0.255", "q");
    for (int step = 0; step < 50; ++step) {
        for (int i = 0; i < 4; ++i) {
            send(a, query);
        }
        // 100 ms bring the sender one token for four packets, so it drops most of them. The pause
        // of 2 s after every tenth step fills its bucket again and lets it send a full burst, the
        // hardest case for the receivers.
        now += step % 10 == 0 ? 2s : 100ms;
    }
    // If the sender had dropped nothing, it would never have reached its limit and the checks
    // below would prove little.
    ASSERT_GT(a.engine.fanOut()->dropped(), 0u) << "the sender was kept at its limit";
    for (Node* receiver : {&b, &c}) {
        // Each receiver gets one copy of each packet sent, so the two numbers must be equal.
        EXPECT_EQ(receiver->delivered.size(), a.engine.fanOut()->sent());
        EXPECT_EQ(receiver->engine.fanOut()->droppedFromPeers(), 0u);
    }
}

}  // namespace
}  // namespace quintarel::wireguard::testing
