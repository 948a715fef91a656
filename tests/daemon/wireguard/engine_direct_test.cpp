// Two members on one LAN behind a relay, each given the other's address as a candidate: the engines
// find the direct path with probes, carry data on it, keep handshakes on the relay and fall back to
// it when the direct path goes dark.
#include "tests/daemon/wireguard/engine_fixture.h"

namespace quintarel::wireguard::testing {
namespace {

class DirectPair : public EnginePair {
protected:
    void SetUp() override {
        EnginePair::SetUp();
        useRelay();
        a.engine.setCandidates(a.peerOf(b), {b.endpoint}, now);
        b.engine.setCandidates(b.peerOf(a), {a.endpoint}, now);
    }

    // Runs both engines' timers every 10 ms, and a packet from a to b every `every` when given.
    void advance(std::chrono::milliseconds duration, std::optional<std::chrono::milliseconds> every = {}) {
        Instant nextPacket = now;
        for (Instant end = now + duration; now < end; now += 10ms) {
            deliver(a, tick(a));
            deliver(b, tick(b));
            for (Node* node : {&a, &b}) {
                auto next = node->engine.nextDeadline();
                ASSERT_TRUE(!next || *next > now) << "a deadline in the past would spin the timer thread";
            }
            if (every && now >= nextPacket) {
                send(a, ipv4Packet("10.0.0.1", "10.0.0.2", "game"));
                nextPacket = now + *every;
            }
        }
    }

    RouteFigures routeOf(Node& node) { return node.engine.routes().at(0).figures; }
};

TEST_F(DirectPair, FindsTheDirectPathCarriesDataOnItAndFallsBack) {
    handshake();
    advance(1s);
    ASSERT_EQ(routeOf(a).kind, RouteKind::Direct);
    EXPECT_EQ(routeOf(a).direct, b.endpoint);
    EXPECT_EQ(routeOf(b).direct, a.endpoint);
    EXPECT_EQ(routeOf(a).relayRtt, 0us) << "the relay's own pings are answered too";
    EXPECT_NE(std::find_if(a.logLines.begin(), a.logLines.end(),
                           [](const auto& line) { return line.find("direct path to 192.0.2.2:51820") != line.npos; }),
              a.logLines.end());

    wire.clear();
    b.delivered.clear();
    send(a, ipv4Packet("10.0.0.1", "10.0.0.2", "straight"));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].destination, b.endpoint);
    ASSERT_EQ(b.delivered.size(), 1u);

    // Long enough for a rekey, with traffic: every initiation still goes to the relay, and the
    // adapter only ever sees IP packets.
    advance(130s, 100ms);
    EXPECT_EQ(routeOf(a).kind, RouteKind::Direct);
    EXPECT_EQ(routeOf(a).changes, 1u);
    std::size_t initiations = 0;
    for (const auto& d : wire) {
        if (messageType(d.bytes) == MessageType::Initiation) {
            ++initiations;
            EXPECT_EQ(d.destination, *relay);
        }
    }
    EXPECT_GE(initiations, 1u);
    for (const auto& packet : b.delivered) {
        EXPECT_TRUE(readPacketAddresses(packet));
    }
    EXPECT_EQ(b.delivered.size(), 1301u) << "nothing lost while direct";

    // The direct path goes dark: within 3.5 s both are back on the relay, and packets arrive again.
    wireLoses = [this](const Datagram& d) { return d.destination == a.endpoint || d.destination == b.endpoint; };
    b.delivered.clear();
    advance(3500ms, 100ms);
    EXPECT_EQ(routeOf(a).kind, RouteKind::Relay);
    EXPECT_EQ(routeOf(a).changes, 2u);
    EXPECT_GE(b.delivered.size(), 20u) << "the doubt sent copies through the relay";
    b.delivered.clear();
    advance(1s, 100ms);
    EXPECT_EQ(b.delivered.size(), 10u);
    EXPECT_EQ(a.peerOf(b).endpoint, relay);
}

// Without candidates on one side, that side never answers a probe and stays plain: both stay on the
// relay.
TEST_F(DirectPair, APeerWithoutCandidatesKeepsBothOnTheRelay) {
    b.engine.setCandidates(b.peerOf(a), {}, now);
    handshake();
    advance(5s, 100ms);
    EXPECT_EQ(routeOf(a).kind, RouteKind::Relay);
    EXPECT_FALSE(b.engine.routes().at(0).candidates);
    EXPECT_GT(b.engine.drops()[Drop::NotIp], 0u) << "a's probes are refused as an old engine would";
    for (const auto& d : wire) {
        if (d.destination == a.endpoint) {
            ADD_FAILURE() << "b sent something straight to a";
        }
    }
}

// A ping is taken from an address that is no candidate only where a direct path may lie: never from
// an address the tunnel itself carries (a's own datagram sent through the tunnel to b's port, which
// would loop b's datagrams for a back into the tunnel), nor from loopback, broadcast, multicast,
// link-local or unspecified addresses. Each of a's pings, lost on its way, comes again from each.
TEST_F(DirectPair, APingFromAnAddressNoDirectPathCanBeAtIsRefused) {
    std::vector<Datagram> pings;
    wireLoses = [&](const Datagram& d) {
        if (d.destination == b.endpoint) {
            pings.push_back(d);
        }
        return d.destination == a.endpoint || d.destination == b.endpoint;
    };
    handshake();
    advance(45s);
    // `mapped`: the source as an IPv6 socket names an IPv4 one (::ffff:a.b.c.d).
    struct Case {
        const char* source;
        bool mapped;
        bool taken;
    };
    const Case cases[] = {
        {"10.0.0.1:51820", false, false},      {"127.0.0.1:51820", false, false},
        {"127.0.0.1:51820", true, false},      {"0.0.0.0:51820", false, false},
        {"224.0.0.251:5353", false, false},    {"255.255.255.255:51820", false, false},
        {"169.254.10.10:51820", false, false}, {"[::1]:51820", false, false},
        {"[::]:51820", false, false},          {"[fe80::1]:51820", false, false},
        {"[ff02::1]:51820", false, false},     {"203.0.113.9:40000", false, true},
    };
    ASSERT_GE(pings.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& [text, mapped, taken] = cases[i];
        Endpoint source = *parseEndpoint(text);
        if (mapped) {
            source.address = v4Mapped(source.address);
        }
        auto refusedBefore = b.engine.drops()[Drop::PathNotAllowed];
        Actions out;
        b.engine.fromNetwork(source, pings[i].bytes, now, false, out);
        bool answered = std::any_of(out.datagrams.begin(), out.datagrams.end(),
                                    [&](const Datagram& d) { return d.destination == source; });
        auto paths = routeOf(b).paths;
        bool learned = std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return p.endpoint == source; });
        EXPECT_EQ(answered, taken) << text;
        EXPECT_EQ(learned, taken) << text;
        EXPECT_EQ(b.engine.drops()[Drop::PathNotAllowed] - refusedBefore, taken ? 0u : 1u) << text;
    }
}

// What a pong says of our address counts only when the pong proved its path: a pong that names no
// ping of ours is the peer's word alone, and must not reach the "call me" that goes to every peer
// (nor the NAT behaviour the route report gives).
TEST_F(DirectPair, APongThatProvesNothingTellsNothingOfOurAddress) {
    handshake();
    advance(1s);
    ASSERT_EQ(routeOf(b).kind, RouteKind::Direct);

    Keypair& sealing = *a.peerOf(b).current;
    Probe forged{ProbeKind::Pong, 0x5eed, {*parseEndpoint("203.0.113.66:4444")}};
    Actions ignored;
    b.engine.fromNetwork(a.endpoint, sealTransport(sealing, sealing.nextSendCounter++, encodeProbe(forged), 1360), now,
                         false, ignored);

    // A new candidate makes b send a "call me" with the addresses its pongs showed.
    b.engine.setCandidates(b.peerOf(a), {a.endpoint, *parseEndpoint("203.0.113.50:51820")}, now);
    std::optional<Probe> callMe;
    for (const auto& d : tick(b).datagrams) {
        auto header = parseTransportHeader(d.bytes);
        for (auto* slot : {&a.peerOf(b).current, &a.peerOf(b).previous, &a.peerOf(b).next}) {
            if (header && *slot && (*slot)->localIndex == header->receiver) {
                auto plaintext = openTransport(**slot, header->counter, d.bytes);
                auto probe = plaintext ? decodeProbe(*plaintext) : std::nullopt;
                if (probe && probe->kind == ProbeKind::CallMe) {
                    callMe = probe;
                }
            }
        }
    }
    ASSERT_TRUE(callMe);
    EXPECT_EQ(callMe->addresses, std::vector<Endpoint>{b.endpoint}) << "what a's real pongs showed, and only that";
}

}  // namespace
}  // namespace quintarel::wireguard::testing
