// The engine as a member of a room: with a relay, a peer's datagrams only from its paths; members
// removed or gone; the bound on peers; one member flooding another through the relay.
#include "tests/daemon/wireguard/engine_fixture.h"

#include <cerrno>
#include <cstring>

namespace quintarel::wireguard::testing {
namespace {

// An initiation to `responder` whose static key says `claimed`, sealed with the private key `sealer`:
// a valid one when that is the claimed key's own. Its mac1 is valid either way.
std::vector<std::uint8_t> initiation(const Key& sealer, const Key& claimed, const Key& responder,
                                     const Timestamp& timestamp, Instant now) {
    Identity identity;
    identity.privateKey = sealer;
    identity.publicKey = claimed;
    Handshake handshake;
    auto bytes = serialize(*createInitiation(identity, responder, handshake, 7, timestamp));
    CookieJar jar;
    jar.setPeerKey(responder);
    jar.addMacs(bytes, now);
    return {bytes.begin(), bytes.end()};
}

// The same with random bytes for the ephemeral key, the static key and the timestamp.
std::vector<std::uint8_t> garbled(std::vector<std::uint8_t> bytes, const Key& responder, Instant now) {
    randomFill(std::span(bytes).subspan(8, 32 + 48 + 28));
    CookieJar jar;
    jar.setPeerKey(responder);
    jar.addMacs(bytes, now);
    return bytes;
}

// Keys that are nobody's, told apart by `n`.
Key someKey(std::uint32_t n) {
    Key key{};
    key.fill(0x5a);
    std::memcpy(key.data(), &n, sizeof n);
    return key;
}

// The parameter says whether the tunnels have a relay.
class RemovedMember : public EnginePair, public ::testing::WithParamInterface<bool> {};

TEST_P(RemovedMember, IsRefusedStraightAndThroughTheRelay) {
    if (GetParam()) {
        useRelay();
    }
    handshake();
    const Endpoint straight = b.endpoint;  // on the same LAN as a
    const Endpoint usual = relay.value_or(straight);
    int second = 0;
    auto initiationOfB = [&] {
        return initiation(b.privateKey, b.publicKey, a.publicKey, tai64n(wall() + ++second * 1s), now);
    };
    auto arrive = [&](const Endpoint& source, const std::vector<std::uint8_t>& datagram) {
        Actions out;
        a.engine.fromNetwork(source, datagram, now, false, out);
        return !out.datagrams.empty() || !out.packets.empty();
    };
    auto sealedByB = [&] { return fromTun(b, ipv4Packet("10.0.0.2", "10.0.0.1", "hi")).datagrams.at(0).bytes; };

    if (GetParam()) {
        // Expelled, not removed yet: its key still opens nothing off the relay.
        EXPECT_FALSE(arrive(straight, initiationOfB()));
        EXPECT_FALSE(arrive(straight, sealedByB()));
        EXPECT_EQ(a.engine.drops()[Drop::PathNotAllowed], 2u);
        EXPECT_EQ(a.peerOf(b).endpoint, relay);
    }

    Actions out;
    ASSERT_TRUE(uapiSet(a.engine, "public_key=" + toHex(b.publicKey) + "\nremove=true\n", now, out));
    EXPECT_EQ(a.engine.indexCount(), 0u) << "its sessions went with it";
    const auto before = a.engine.drops();
    now += 1s;
    EXPECT_FALSE(arrive(usual, sealedByB()));
    EXPECT_FALSE(arrive(usual, initiationOfB()));
    EXPECT_FALSE(arrive(straight, initiationOfB()));
    EXPECT_EQ(a.engine.drops()[Drop::UnknownIndex], before[Drop::UnknownIndex] + 1);
    EXPECT_EQ(a.engine.drops()[Drop::UnknownPeer], before[Drop::UnknownPeer] + (GetParam() ? 1u : 2u));
    EXPECT_EQ(a.engine.drops()[Drop::PathNotAllowed], before[Drop::PathNotAllowed] + (GetParam() ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(Tunnels, RemovedMember, ::testing::Bool(),
                         [](const auto& tunnel) { return tunnel.param ? "WithRelay" : "WithoutRelay"; });

// Without a relay the endpoint follows the peer wherever it authenticates from
// (EnginePair.EndpointFollowsTheLastAuthenticatedSource); with one, datagrams come only along its
// paths, and a peer with candidates stays on the relay until a probe proves another path.
TEST_F(EnginePair, WithARelayAPeerIsTakenOnlyFromItsPathsAndStaysOnThem) {
    useRelay();
    handshake();
    const Endpoint lan = b.endpoint;
    Actions out;
    const Key third = someKey(3);
    ASSERT_TRUE(uapiSet(a.engine, "public_key=" + toHex(third) + "\nallowed_ip=10.0.0.3/32\n", now, out));
    int n = 0;
    auto arrive = [&](const Endpoint& source) {
        auto sealed = fromTun(b, ipv4Packet("10.0.0.2", "10.0.0.1", std::to_string(++n))).datagrams.at(0).bytes;
        Actions answer;
        a.engine.fromNetwork(source, sealed, now, false, answer);
        return answer.packets.size() == 1;
    };

    EXPECT_FALSE(arrive(lan));
    EXPECT_EQ(a.engine.drops()[Drop::PathNotAllowed], 1u);
    EXPECT_EQ(a.peerOf(b).drops[Drop::PathNotAllowed], 0u) << "no peer's path: refused before the session is looked up";
    a.engine.setCandidates(*a.engine.findPeer(third), {lan}, now);
    EXPECT_FALSE(arrive(lan)) << "another peer's path";
    EXPECT_EQ(a.peerOf(b).drops[Drop::PathNotAllowed], 1u);
    EXPECT_EQ(a.peerOf(b).endpoint, relay);

    a.engine.setCandidates(a.peerOf(b), {lan}, now);
    EXPECT_TRUE(arrive(lan)) << "a candidate of its own";
    EXPECT_EQ(a.peerOf(b).endpoint, relay) << "data moves no path";
    EXPECT_FALSE(arrive(*parseEndpoint("203.0.113.9:4000")));
    EXPECT_EQ(a.peerOf(b).drops[Drop::PathNotAllowed], 2u)
        << "opened, since a ping may come from anywhere, then refused";
    EXPECT_TRUE(arrive(*relay));
    EXPECT_EQ(a.peerOf(b).endpoint, relay);
}

// Members who join with a fresh key and leave: each one added, sent a packet (which starts a handshake
// and waits for it) and removed, more of them than the engine may hold at once.
TEST_F(EnginePair, FreshKeysAddedAndRemovedLeaveNothingBehindAndPeersAreBounded) {
    const std::size_t limit = a.engine.maxPeers();
    for (std::uint32_t i = 0; i < 2 * limit; ++i) {
        const std::string key = toHex(publicKeyOf(newPrivateKey()));
        const std::string address = fmt::format("10.0.1.{}", i % 250 + 1);
        Actions out;
        ASSERT_TRUE(uapiSet(a.engine,
                            fmt::format("public_key={}\nendpoint=192.0.2.50:51820\nallowed_ip={}/32\n"
                                        "persistent_keepalive_interval=12\n",
                                        key, address),
                            now, out));
        a.engine.fromTun(ipv4Packet("10.0.0.1", address.c_str(), "welcome"), now, out);
        ASSERT_EQ(countOfType(out, MessageType::Initiation), 1u);
        ASSERT_TRUE(uapiSet(a.engine, "public_key=" + key + "\nremove=true\n", now, out));
        now += 10ms;
    }
    EXPECT_EQ(a.engine.peers().size(), 1u);
    EXPECT_EQ(a.engine.indexCount(), 0u);
    EXPECT_FALSE(a.engine.nextDeadline()) << "no timer of theirs is left";
    Actions gone = fromTun(a, ipv4Packet("10.0.0.1", "10.0.1.1", "anyone?"));
    EXPECT_TRUE(gone.datagrams.empty());
    EXPECT_EQ(a.engine.drops()[Drop::NoPeerForDestination], 1u) << "nor any allowed IP";

    std::string fill;
    for (std::uint32_t i = 1; i < limit; ++i) {
        fill += "public_key=" + toHex(someKey(i)) + "\n";
    }
    Actions out;
    ASSERT_TRUE(uapiSet(a.engine, fill, now, out));
    ASSERT_EQ(a.engine.peers().size(), limit);
    const std::string extra = toHex(someKey(0));
    auto refused = uapiSet(a.engine, "public_key=" + extra + "\nallowed_ip=10.0.2.1/32\n", now, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, -ENOSPC);
    EXPECT_EQ(describe(refused.error()), fmt::format("line 1: public_key={}: too many peers, {} at most", extra, limit));
    EXPECT_EQ(a.engine.peers().size(), limit);
    EXPECT_TRUE(uapiSet(a.engine, "public_key=" + extra + "\nremove=true\n", now, out))
        << "removing a key that is no peer takes no room";
    ASSERT_TRUE(uapiSet(a.engine, "public_key=" + toHex(someKey(1)) + "\nremove=true\n", now, out));
    EXPECT_TRUE(uapiSet(a.engine, "public_key=" + extra + "\nallowed_ip=10.0.2.1/32\n", now, out));
}

// A peer whose handshake gave up without it ever answering (a member that never came, or left without
// being removed) stays quiet: no more than a single initiation per wake from the keepalive or from
// broadcasts, nothing queued (engine_dormant_test.cpp).
// One that answered once keeps trying, as in plain WireGuard.
TEST_F(EnginePair, APeerThatNeverAnsweredStaysQuietOnceItsHandshakeGivesUp) {
    Node host{"192.0.2.9:51820", [this] { return wall(); }, kQueueLimit, FanOutOptions{*parseIpAddress("10.0.0.255")}};
    configure(host, b, "10.0.0.2/32");  // b never hears of it
    handshake();                        // b answered a
    const std::string keepalive = "public_key=" + toHex(b.publicKey) + "\npersistent_keepalive_interval=12\n";
    Actions out;
    ASSERT_TRUE(uapiSet(host.engine, keepalive, now, out));
    ASSERT_TRUE(uapiSet(a.engine, keepalive, now, out));
    std::size_t fromHost = countOfType(out, MessageType::Initiation);
    std::size_t fromA = 0;
    const auto broadcast = ipv4Packet("10.0.0.9", "10.0.0.255", "game here?");
    for (const Instant end = now + 10min; now < end;) {
        now += 1s;
        fromHost += countOfType(tick(host), MessageType::Initiation);
        fromHost += countOfType(fromTun(host, broadcast), MessageType::Initiation);
        fromA += countOfType(tick(a), MessageType::Initiation);
    }
    EXPECT_LE(fromHost, 1u + kMaxHandshakeAttempts + 10min / kDormantWakeInterval)
        << "the first one and its retries, then one for each wake";
    EXPECT_TRUE(host.peerOf(b).queue.empty()) << "no broadcast waits for it";
    EXPECT_GT(host.peerOf(b).drops[Drop::NoHandshake], 0u) << "what waited when it gave up was dropped";
    EXPECT_GT(fromA, 2u * (1u + kMaxHandshakeAttempts)) << "a peer that once answered is tried again";

    EXPECT_EQ(countOfType(fromTun(host, ipv4Packet("10.0.0.9", "10.0.0.2", "for b")), MessageType::Initiation), 1u)
        << "a packet meant for it starts again";
}

// One member floods another through the relay, under load: initiations with random contents, ones
// that claim another member's key, and valid ones of its own, far more than the relay forwards. The
// other member's handshakes are all answered, and no cookie goes to the relay.
TEST_F(EnginePair, OneMembersFloodThroughTheRelayLeavesTheOthersHandshakesAnswered) {
    useRelay();
    const Key mallory = newPrivateKey();
    const Key malloryPublic = publicKeyOf(mallory);
    Actions out;
    ASSERT_TRUE(uapiSet(a.engine, "public_key=" + toHex(malloryPublic) + "\nallowed_ip=10.0.0.3/32\n", now, out));
    int second = 0;
    auto stamp = [&] { return tai64n(wall() + ++second * 1s); };
    const auto sample = initiation(mallory, malloryPublic, a.publicKey, stamp(), now);
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t cookies = 0;
    for (int step = 1; step <= 500; ++step) {
        now += 10ms;
        Actions flood;
        for (const auto& datagram : {garbled(sample, a.publicKey, now),
                                     initiation(mallory, b.publicKey, a.publicKey, stamp(), now),
                                     initiation(mallory, malloryPublic, a.publicKey, stamp(), now)}) {
            a.engine.fromNetwork(*relay, datagram, now, true, flood);
        }
        cookies += countOfType(flood, MessageType::CookieReply);
        if (step % 25 == 0) {
            Actions answer;
            a.engine.fromNetwork(*relay, initiation(b.privateKey, b.publicKey, a.publicKey, stamp(), now), now, true,
                                 answer);
            ++sent;
            answered += countOfType(answer, MessageType::Response);
            cookies += countOfType(answer, MessageType::CookieReply);
        }
    }
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(cookies, 0u) << "a cookie for the relay's address would be one for the whole room";
    EXPECT_EQ(a.engine.drops()[Drop::BadHandshake], 2u * 500) << "the forged ones";
    EXPECT_TRUE(a.peerOf(b).drops.empty()) << "none of them is counted against b";
    EXPECT_GT(a.engine.findPeer(malloryPublic)->drops[Drop::RateLimited], 0u) << "its own are held to its bucket";
}

}  // namespace
}  // namespace quintarel::wireguard::testing
