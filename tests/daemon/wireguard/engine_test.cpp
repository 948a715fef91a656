/*
 * Runs two engines, a and b, against each other in memory and checks what they send, deliver,
 * count and log. A plain packet enters through fromTun and a datagram through fromNetwork; both
 * put their results into an Actions, as datagrams to send, packets for the tunnel and log lines.
 * Tests call deliver to let an exchange run on, or pass single datagrams to fromNetwork when they
 * need to look, wait or tamper between two messages. Time stands still until a test moves now, and
 * timers that have come due act when tick is called.
 */
#include "common/wireguard/messages.h"
#include "daemon/wireguard/keypair.h"
#include "tests/daemon/wireguard/engine_fixture.h"

#include <algorithm>

namespace quintarel::wireguard::testing {
namespace {

// With no session yet, the packet cannot be encrypted, so the only datagram out is an initiation
// and the packet waits in the peer's queue. The answer from b then has to use the session that
// already exists.
TEST_F(EnginePair, HandshakeThenPacketsFlowBothWays) {
    auto hello = ipv4Packet("10.0.0.1", "10.0.0.2", "hello");
    Actions first = fromTun(a, hello);
    ASSERT_EQ(first.datagrams.size(), 1u);
    EXPECT_EQ(first.datagrams[0].bytes.size(), kInitiationSize);
    EXPECT_EQ(first.datagrams[0].destination, b.endpoint);
    deliver(a, std::move(first));
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], hello) << "the queued packet went out once the handshake completed";

    auto answer = ipv4Packet("10.0.0.2", "10.0.0.1", "hi there");
    Actions reply = fromTun(b, answer);
    ASSERT_EQ(countOfType(reply, MessageType::Transport), 1u) << "no second handshake";
    deliver(b, std::move(reply));
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(a.delivered[0], answer);

    Peer& peer = a.peerOf(b);
    ASSERT_TRUE(peer.lastHandshake);
    EXPECT_EQ(*peer.lastHandshake, wall());
    // The bounds are the sizes of one handshake message in each direction, so the counters must
    // have grown past that by the transport data that followed.
    EXPECT_GT(peer.txBytes, kInitiationSize);
    EXPECT_GT(peer.rxBytes, kResponseSize);
    std::string get = uapiGet(a.engine);
    // The clock has not moved in this test, so the text form must show the same second that wall()
    // gives.
    EXPECT_NE(get.find("last_handshake_time_sec=1700000000\n"), std::string::npos) << get;
    EXPECT_NE(get.find(fmt::format("tx_bytes={}\n", peer.txBytes)), std::string::npos) << get;
}

// Each side times the path at a handshake: the initiator from its initiation to the response, the
// responder from its response to the first datagram of the new session.
TEST_F(EnginePair, BothSidesKnowThePathsRoundTripFromAHandshake) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "hello"));
    // The key is left out until a round trip has been measured, so its absence tells a reader of
    // the output that there is no value yet.
    EXPECT_EQ(uapiGet(a.engine).find("round_trip_usec"), std::string::npos);
    now += 10ms;
    Actions response;
    // The messages are handed over one by one instead of through deliver, because the clock has to
    // move between the hops.
    b.engine.fromNetwork(a.endpoint, init.datagrams.at(0).bytes, now, false, response);
    now += 13ms;
    Actions data;
    a.engine.fromNetwork(b.endpoint, response.datagrams.at(0).bytes, now, false, data);
    ASSERT_TRUE(a.peerOf(b).roundTrip);
    // 10 ms for the initiation plus 13 ms for the response gives 23 ms, counted from the moment a
    // created its initiation.
    EXPECT_EQ(*a.peerOf(b).roundTrip, 23ms);
    EXPECT_FALSE(b.peerOf(a).roundTrip) << "nothing has come back to the responder yet";
    now += 11ms;
    Actions none;
    b.engine.fromNetwork(a.endpoint, data.datagrams.at(0).bytes, now, false, none);
    ASSERT_TRUE(b.peerOf(a).roundTrip);
    // b counts from its response, sent at 10 ms, to the first data at 34 ms: 13 ms plus 11 ms
    // gives 24 ms. The 10 ms that the initiation took are not part of it.
    EXPECT_EQ(*b.peerOf(a).roundTrip, 24ms);
    std::string get = uapiGet(a.engine);
    // The search string joins two lines, so it also fixes the order: the round trip follows
    // rx_bytes directly. 23 ms are written as 23000 microseconds.
    EXPECT_NE(get.find("rx_bytes=" + std::to_string(a.peerOf(b).rxBytes) + "\nround_trip_usec=23000\n"),
              std::string::npos)
        << get;
}

// A first datagram that comes only after a retransmission's time times a loss, not the path.
TEST_F(EnginePair, TheResponderTakesNoRoundTripFromALateFirstDatagram) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "hello"));
    Actions response;
    b.engine.fromNetwork(a.endpoint, init.datagrams.at(0).bytes, now, false, response);
    Actions data;
    a.engine.fromNetwork(b.endpoint, response.datagrams.at(0).bytes, now, false, data);
    // The step is exactly the timeout, so the boundary itself already counts as too late for a
    // measurement.
    now += kRekeyTimeout;
    Actions none;
    b.engine.fromNetwork(a.endpoint, data.datagrams.at(0).bytes, now, false, none);
    EXPECT_TRUE(b.peerOf(a).current) << "the session is confirmed all the same";
    EXPECT_FALSE(b.peerOf(a).roundTrip);
}

// After answering, the responder holds the new session in next and does not use it, since it has
// no proof yet that the initiator received the response. The first transport message that decrypts
// under it is that proof and moves the session to current.
TEST_F(EnginePair, ResponderSwitchesToTheNewSessionOnItsFirstData) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    Actions response;
    b.engine.fromNetwork(a.endpoint, init.datagrams.at(0).bytes, now, false, response);
    ASSERT_EQ(countOfType(response, MessageType::Response), 1u);
    // The reference is kept over the later fromNetwork call, so the checks at the end look at the
    // same peer after its sessions have moved.
    Peer& atB = b.peerOf(a);
    EXPECT_TRUE(atB.next);
    EXPECT_FALSE(atB.current);
    // An answered initiation is not yet a completed handshake for the responder; the time is set
    // with the confirmation, as the last check shows.
    EXPECT_FALSE(atB.lastHandshake);

    Actions data;
    a.engine.fromNetwork(b.endpoint, response.datagrams.at(0).bytes, now, false, data);
    ASSERT_EQ(countOfType(data, MessageType::Transport), 1u);
    Actions none;
    b.engine.fromNetwork(a.endpoint, data.datagrams.at(0).bytes, now, false, none);
    EXPECT_EQ(none.packets.size(), 1u);
    EXPECT_FALSE(atB.next);
    ASSERT_TRUE(atB.current);
    EXPECT_FALSE(atB.current->initiator);
    EXPECT_TRUE(atB.lastHandshake);
}

// b has an unconfirmed session when its own packet arrives. It may neither send under that session
// nor start a second handshake that would cross the first, so the packet has to wait in the queue.
TEST_F(EnginePair, ResponderWithDataWaitsForTheInitiatorInsteadOfCrossing) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "from a"));
    Actions response;
    b.engine.fromNetwork(a.endpoint, init.datagrams.at(0).bytes, now, false, response);
    Actions fromB = fromTun(b, ipv4Packet("10.0.0.2", "10.0.0.1", "from b"));
    EXPECT_TRUE(fromB.datagrams.empty()) << "queued, no handshake of its own";
    // Handing over the response sets off the whole chain: a completes the handshake and sends its
    // queued packet, that packet confirms the session at b, and b then empties its own queue
    // towards a.
    deliver(b, std::move(response));
    ASSERT_EQ(b.delivered.size(), 1u);
    ASSERT_EQ(a.delivered.size(), 1u) << "b's packet went out with the session a confirmed";
    EXPECT_EQ(a.delivered[0], ipv4Packet("10.0.0.2", "10.0.0.1", "from b"));
}

TEST_F(EnginePair, CrossedInitiationsBothCompleteWithoutARetry) {
    // Both sides turn the keepalive on at the same moment, so each initiation is under way when the
    // other's arrives, and each side answers the other's before it gets the answer to its own.
    std::vector<Actions> initiations;
    // Turning the keepalive on makes a running engine send at once, which is how each side comes
    // to have an initiation of its own without a packet to carry.
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        Actions out;
        ASSERT_TRUE(uapiSet(self->engine,
                            fmt::format("public_key={}\npersistent_keepalive_interval=12\n", toHex(other->publicKey)),
                            now, out));
        ASSERT_EQ(countOfType(out, MessageType::Initiation), 1u);
        initiations.push_back(std::move(out));
    }
    Actions answerOfB;
    Actions answerOfA;
    // Both initiations are handed in before either response. With deliver, the first exchange
    // would run to its end and the two handshakes would never cross.
    b.engine.fromNetwork(a.endpoint, initiations[0].datagrams[0].bytes, now, false, answerOfB);
    a.engine.fromNetwork(b.endpoint, initiations[1].datagrams[0].bytes, now, false, answerOfA);
    ASSERT_EQ(countOfType(answerOfB, MessageType::Response), 1u);
    ASSERT_EQ(countOfType(answerOfA, MessageType::Response), 1u);
    deliver(b, std::move(answerOfB));
    deliver(a, std::move(answerOfA));

    // Packets flow both ways at once, without the handshake retry REKEY_TIMEOUT later.
    send(a, ipv4Packet("10.0.0.1", "10.0.0.2", "ping"));
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "pong"));
    ASSERT_EQ(b.delivered.size(), 1u);
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], ipv4Packet("10.0.0.1", "10.0.0.2", "ping"));
    EXPECT_EQ(a.delivered[0], ipv4Packet("10.0.0.2", "10.0.0.1", "pong"));

    // A retry waits the rekey timeout plus a random share of the jitter, so one that was still
    // armed would be due by this moment at the latest.
    now += kRekeyTimeout + kRekeyJitterMax;
    for (Node* node : {&a, &b}) {
        EXPECT_EQ(countOfType(tick(*node), MessageType::Initiation), 0u) << "no retry is left armed";
    }
}

// The initiation in lost is never handed to b. While a still waits for an answer to it, a has to
// accept b's initiation and become the responder; b's first data then confirms that session and
// releases the packet a had queued.
TEST_F(EnginePair, InitiationDroppedByAPeerThatDidNotKnowUsYetIsAnsweredByItsOwn) {
    // a starts first; b learns of a only afterwards and starts its own handshake.
    Actions lost = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "early"));
    ASSERT_EQ(countOfType(lost, MessageType::Initiation), 1u);
    Actions fromB = fromTun(b, ipv4Packet("10.0.0.2", "10.0.0.1", "late"));
    deliver(b, std::move(fromB));
    ASSERT_EQ(a.delivered.size(), 1u);
    ASSERT_EQ(b.delivered.size(), 1u) << "a's queued packet went out on the session b started";
    EXPECT_EQ(b.delivered[0], ipv4Packet("10.0.0.1", "10.0.0.2", "early"));
}

// Two kinds of replay are covered: an initiation is refused because its timestamp is not newer
// than the last one accepted from the peer, and a transport message because its counter was
// already used in the session.
TEST_F(EnginePair, ReplayedInitiationAndDataAreRefused) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    const auto initiation = init.datagrams.at(0).bytes;
    Actions response;
    b.engine.fromNetwork(a.endpoint, initiation, now, false, response);
    ASSERT_EQ(response.datagrams.size(), 1u);

    // One second is well past the minimum spacing of initiations from one peer, so the refusal
    // comes from the timestamp and not from that limit.
    now += 1s;
    Actions replayed;
    b.engine.fromNetwork(a.endpoint, initiation, now, false, replayed);
    EXPECT_TRUE(replayed.datagrams.empty()) << "same timestamp as before";
    auto replayLogged = [](const Actions& out) {
        return std::count_if(out.logLines.begin(), out.logLines.end(),
                             [](const std::string& l) { return l.find("old timestamp") != std::string::npos; });
    };
    EXPECT_EQ(replayLogged(replayed), 1);
    Actions flood;
    // 100 steps of 500 ms take 50 s. The first refusal was logged 1 s into the test, so the loop
    // ends at 51 s, still inside that line's minute.
    for (int i = 0; i < 100; ++i) {
        now += 500ms;
        b.engine.fromNetwork(a.endpoint, initiation, now, false, flood);
    }
    EXPECT_TRUE(flood.datagrams.empty());
    EXPECT_EQ(replayLogged(flood), 0) << "one line a minute for a peer at most";
    // This brings the clock to 61 s, exactly 60 s after the logged refusal, and the next one may
    // be logged again.
    now += 10s;
    Actions later;
    b.engine.fromNetwork(a.endpoint, initiation, now, false, later);
    EXPECT_EQ(replayLogged(later), 1);
    // One replay before the loop, 100 in it and one after it make 102. The limit on log lines does
    // not touch the counter.
    EXPECT_EQ(b.peerOf(a).drops[Drop::OldTimestamp], 102u) << "every one is counted";

    Actions data;
    // No tick has run on a, so the handshake it began with the first initiation is still open and
    // the old response completes it, although a minute has passed.
    a.engine.fromNetwork(b.endpoint, response.datagrams.at(0).bytes, now, false, data);
    const auto transport = data.datagrams.at(0).bytes;
    Actions first;
    b.engine.fromNetwork(a.endpoint, transport, now, false, first);
    EXPECT_EQ(first.packets.size(), 1u);
    Actions again;
    b.engine.fromNetwork(a.endpoint, transport, now, false, again);
    EXPECT_TRUE(again.packets.empty());
    // A refusal that can be tied to a peer is counted twice, once for that peer and once for the
    // whole engine.
    EXPECT_EQ(b.peerOf(a).drops[Drop::ReplayedCounter], 1u);
    EXPECT_EQ(b.engine.drops()[Drop::ReplayedCounter], 1u);
}

// The initiations are built by hand with a's keys, because a's own engine would not send them this
// close together.
TEST_F(EnginePair, InitiationsFromOnePeerAreRateLimited) {
    Identity identity;
    identity.privateKey = a.privateKey;
    identity.publicKey = a.publicKey;
    CookieJar jar;
    jar.setPeerKey(b.publicKey);
    // Each call needs a later timestamp than the one before, or the replay check would refuse it
    // and hide the limit under test. The MACs are added last because they cover the finished bytes
    // of the message.
    auto initiationAt = [&](std::chrono::seconds later) {
        Handshake handshake;
        auto bytes = serialize(*createInitiation(identity, b.publicKey, handshake, 7, tai64n(wall() + later)));
        jar.addMacs(bytes, now);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    Actions out;
    b.engine.fromNetwork(a.endpoint, initiationAt(1s), now, false, out);
    ASSERT_EQ(out.datagrams.size(), 1u);
    now += 10ms;
    b.engine.fromNetwork(a.endpoint, initiationAt(2s), now, false, out);
    // The same Actions is used for all three calls and results are appended to it, so an unchanged
    // size means that this call sent nothing.
    EXPECT_EQ(out.datagrams.size(), 1u) << "too soon after the previous one";
    EXPECT_EQ(b.peerOf(a).drops[Drop::InitiationFlood], 1u);
    // The third initiation comes 30 ms after the first and 20 ms after the refused one, and that
    // is far enough apart to be answered.
    now += 20ms;
    b.engine.fromNetwork(a.endpoint, initiationAt(3s), now, false, out);
    EXPECT_EQ(out.datagrams.size(), 2u);
}

// This limit goes by source address and applies before b decrypts anything, so it also holds back
// senders whose identity is not known yet.
TEST_F(EnginePair, InitiationsFromOneAddressPassATokenBucket) {
    Identity identity;
    identity.privateKey = a.privateKey;
    identity.publicKey = a.publicKey;
    CookieJar jar;
    jar.setPeerKey(b.publicKey);
    Actions out;
    // Forty valid initiations, 25 ms apart: past the per-peer spacing, but twice the per-source rate.
    for (int i = 1; i <= 40; ++i) {
        Handshake handshake;
        // The timestamps rise by a whole second per message while the clock moves only 25 ms,
        // which keeps the replay check from refusing one of them.
        auto bytes = serialize(*createInitiation(identity, b.publicKey, handshake, 7, tai64n(wall() + i * 1s)));
        jar.addMacs(bytes, now);
        b.engine.fromNetwork(a.endpoint, {bytes.begin(), bytes.end()}, now, false, out);
        now += 25ms;
    }
    // The last initiation comes 39 * 25 = 975 ms after the first. At one token per 50 ms that
    // refills 19 whole tokens on top of the burst of 5, so 24 are answered and 16 refused.
    EXPECT_EQ(countOfType(out, MessageType::Response), 5u + 19u) << "the burst, then one per 50 ms";
    EXPECT_EQ(b.engine.drops()[Drop::RateLimited], 40u - 24u);
    EXPECT_EQ(b.peerOf(a).drops[Drop::RateLimited], 0u) << "refused before the sender is known";
}

// An engine under load answers an initiation with a cookie instead of doing the costly key
// exchange. The sender has to repeat the initiation with a mac2 made from that cookie, which shows
// that it can receive at the address it sends from.
TEST_F(EnginePair, UnderLoadAHandshakeNeedsTheCookie) {
    Actions init = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    Actions cookie;
    // The fourth argument tells the engine that it is under load; the other calls in these tests
    // mostly pass false.
    b.engine.fromNetwork(a.endpoint, init.datagrams.at(0).bytes, now, true, cookie);
    ASSERT_EQ(cookie.datagrams.size(), 1u);
    EXPECT_EQ(cookie.datagrams[0].bytes.size(), kCookieReplySize);
    EXPECT_EQ(cookie.datagrams[0].destination, a.endpoint);
    EXPECT_FALSE(b.peerOf(a).next) << "no handshake work before the cookie";
    EXPECT_EQ(b.engine.drops()[Drop::UnderLoad], 1u);

    std::vector<std::uint8_t> forgedCookie = cookie.datagrams[0].bytes;
    // The last byte of a cookie reply belongs to its authentication tag, so one flipped bit makes
    // the decryption fail. The damaged reply goes first to show that it does not use up a's chance
    // to accept the real one.
    forgedCookie.back() ^= 0x01;
    Actions refused;
    a.engine.fromNetwork(b.endpoint, forgedCookie, now, false, refused);
    EXPECT_EQ(a.peerOf(b).drops[Drop::BadCookie], 1u) << "a cookie reply that does not decrypt";

    Actions nothing;
    a.engine.fromNetwork(b.endpoint, cookie.datagrams[0].bytes, now, false, nothing);
    // Taking a cookie sends nothing by itself. It is kept for the next initiation, which the retry
    // timer sends.
    EXPECT_TRUE(nothing.datagrams.empty());
    EXPECT_EQ(a.peerOf(b).drops[Drop::BadCookie], 1u) << "the real one is taken";

    now += kRekeyTimeout + kRekeyJitterMax;
    Actions retry = tick(a);
    ASSERT_EQ(countOfType(retry, MessageType::Initiation), 1u);
    const auto& initiation = retry.datagrams[0].bytes;
    // mac2 stays all zero while there is no cookie, so other bytes here show that a used the one
    // it received.
    EXPECT_FALSE(isZero(ByteView(initiation).subspan(mac2Offset(kInitiationSize))));

    // The same bytes from another address get a new cookie instead of a response, since mac2 does
    // not match that source.
    Endpoint elsewhere = *parseEndpoint("203.0.113.5:51820");
    Actions fromElsewhere;
    b.engine.fromNetwork(elsewhere, initiation, now, true, fromElsewhere);
    EXPECT_EQ(countOfType(fromElsewhere, MessageType::CookieReply), 1u) << "the cookie is bound to a's address";
    EXPECT_EQ(b.engine.drops()[Drop::UnderLoad], 2u);

    loaded = &b;
    // These are the bytes b has just turned away from the other address. They are still accepted
    // now, so that refusal must not have recorded their timestamp; otherwise the replay check
    // would drop them here.
    deliver(a, std::move(retry));
    ASSERT_EQ(b.delivered.size(), 1u) << "handshake completed under load";
}

// The allowed addresses of a peer work in both directions: they choose the peer for an outgoing
// packet, and they limit the source addresses accepted from that peer after decryption.
TEST_F(EnginePair, PacketsFromAddressesThePeerDoesNotOwnAreDropped) {
    handshake();
    // b's engine sends this packet, because its destination belongs to a. The check of the source
    // is made by the receiver.
    send(b, ipv4Packet("10.0.0.99", "10.0.0.1", "spoofed"));
    EXPECT_TRUE(a.delivered.empty());
    EXPECT_EQ(a.peerOf(b).drops[Drop::SourceNotAllowed], 1u);
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "fine"));
    EXPECT_EQ(a.delivered.size(), 1u);
    Actions unrouted = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.3", "nobody"));
    EXPECT_TRUE(unrouted.datagrams.empty());
    EXPECT_EQ(a.engine.drops()[Drop::NoPeerForDestination], 1u);
    // Link-local destinations have no peer either, but they are dropped without being counted, so
    // the host's routine multicast does not hide real routing mistakes in the counter.
    fromTun(a, ipv6Packet("fe80::1", "ff02::2", "router solicitation"));
    fromTun(a, ipv4Packet("10.0.0.1", "224.0.0.251", "name query"));
    EXPECT_EQ(a.engine.drops()[Drop::NoPeerForDestination], 1u) << "the host's link-local chatter meant no one";
}

TEST_F(EnginePair, WhatIsNoIpPacketIsDroppedFromTheAdapterAndFromThePeer) {
    handshake();
    const std::vector<std::uint8_t> shortIpv4 = [] {
        auto packet = ipv4Packet("10.0.0.2", "10.0.0.1", "x");
        // Byte 2 is the high byte of the IPv4 total length, so the header now claims at least 256
        // bytes, far more than this short packet has.
        packet[2] = 0x01;  // a total length past its end, padding included
        return packet;
    }();
    // The three cases are a version that is neither 4 nor 6, an IPv4 header cut off after two
    // bytes, and a header whose length does not fit the packet.
    const std::vector<std::vector<std::uint8_t>> notIp = {{0x00, 0x01, 0x02, 0x03}, {0x45, 0x00}, shortIpv4};
    // The counters start well above those the session has used and rise with each message, so none
    // of them is refused as a replay before its content is looked at.
    std::uint64_t counter = 1000;
    for (const auto& packet : notIp) {
        const std::uint64_t before = a.engine.drops()[Drop::NotIp];
        EXPECT_TRUE(fromTun(a, packet).datagrams.empty());
        EXPECT_EQ(a.engine.drops()[Drop::NotIp], before + 1);

        Actions out;
        // The packet is sealed directly with b's session key, because b's own engine would already
        // refuse it in fromTun. At a the message decrypts correctly and only its content is wrong.
        a.engine.fromNetwork(b.endpoint, sealTransport(*b.peerOf(a).current, counter++, packet, 1420), now, false,
                             out);
        EXPECT_TRUE(out.packets.empty());
        EXPECT_EQ(a.engine.drops()[Drop::NotIp], before + 2);
    }
    // Of the two refusals per case, the one from a's own adapter counts for the engine alone, so
    // the peer has 3 while the engine counts 6.
    EXPECT_EQ(a.peerOf(b).drops[Drop::NotIp], notIp.size()) << "only what came from the peer is its";
    EXPECT_TRUE(a.delivered.empty());
}

TEST_F(EnginePair, Ipv6PacketsRouteAndPassTheSourceCheck) {
    Actions out;
    // Naming a known public key changes that peer and leaves its endpoint in place, so the new
    // addresses can be used right away.
    ASSERT_TRUE(uapiSet(a.engine, "public_key=" + toHex(b.publicKey) + "\nallowed_ip=fd00::2/128\n", now, out));
    // The /120 covers fd00::0 to fd00::ff and so includes a's address. On the other side a accepts
    // only fd00::2 from b, which is why the packet from fd00::3 is refused there.
    ASSERT_TRUE(uapiSet(b.engine, "public_key=" + toHex(a.publicKey) + "\nallowed_ip=fd00::/120\n", now, out));
    auto packet = ipv6Packet("fd00::1", "fd00::2", "six");
    send(a, packet);
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], packet);
    send(b, ipv6Packet("fd00::2", "fd00::1", "back"));
    send(b, ipv6Packet("fd00::3", "fd00::1", "not b's address"));
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(a.delivered[0], ipv6Packet("fd00::2", "fd00::1", "back"));
    EXPECT_EQ(a.peerOf(b).drops[Drop::SourceNotAllowed], 1u);
}

// A peer may change its address at any time, and replies follow it. Only a datagram that decrypts
// may cause the change, or a stranger could redirect the traffic with a single packet.
TEST_F(EnginePair, EndpointFollowsTheLastAuthenticatedSource) {
    handshake();
    Endpoint original = b.endpoint;
    b.endpoint = *parseEndpoint("198.51.100.7:4000");
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "moved"));
    ASSERT_EQ(a.delivered.size(), 1u);
    EXPECT_EQ(a.peerOf(b).endpoint, b.endpoint);
    Actions out = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "follow"));
    ASSERT_EQ(out.datagrams.size(), 1u);
    EXPECT_EQ(out.datagrams[0].destination, b.endpoint);

    // The forgery has the type of a transport message and a real receiver index, so a finds the
    // session and gets as far as checking the tag. With an unknown index it would be dropped
    // earlier and the test would prove less.
    std::vector<std::uint8_t> forged(64, 0);
    forged[0] = 4;
    std::copy_n(wire.back().bytes.begin() + 4, 4, forged.begin() + 4);  // a receiver index a knows
    Actions ignored;
    // It is sent from b's old address, so a wrongly accepted datagram would show up as the
    // endpoint moving back.
    a.engine.fromNetwork(original, forged, now, false, ignored);
    EXPECT_EQ(a.peerOf(b).endpoint, b.endpoint) << "an unauthenticated datagram moves nothing";
    EXPECT_EQ(a.peerOf(b).drops[Drop::BadTag], 1u);
    EXPECT_NE(uapiGet(a.engine).find("endpoint=198.51.100.7:4000\n"), std::string::npos);
}

// Two age limits matter here: after the first, a session still sends but the initiator starts a
// new handshake; after the second, it neither sends nor receives.
TEST_F(EnginePair, InitiatorRekeysAfterRekeyTimeAndOldSessionsExpire) {
    handshake();
    // The pointer serves only to recognise the session. On a rekey the same object moves from
    // current to previous, so comparing addresses shows where it went.
    const Keypair* first = a.peerOf(b).current.get();
    Actions held = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "held back"));  // under the first session

    now += kRekeyAfterTime + 1s;
    Actions out = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "still"));
    EXPECT_EQ(countOfType(out, MessageType::Transport), 1u) << "the old session still sends";
    EXPECT_EQ(countOfType(out, MessageType::Initiation), 1u) << "and a new handshake starts";
    deliver(a, std::move(out));
    EXPECT_EQ(b.delivered.size(), 1u);
    EXPECT_NE(a.peerOf(b).current.get(), first);
    EXPECT_EQ(a.peerOf(b).previous.get(), first);

    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "new"));
    EXPECT_EQ(a.delivered.size(), 1u);

    // The second session is now exactly as old as the reject time and the first is older still, so
    // neither may be used any more.
    now += kRejectAfterTime;
    ASSERT_TRUE(b.peerOf(a).previous);
    Actions late;
    // The held message belongs to b's previous session. Its keys are still stored, so the session
    // is found and the refusal is counted as expired, not as an unknown index.
    b.engine.fromNetwork(a.endpoint, held.datagrams.at(0).bytes, now, false, late);
    EXPECT_TRUE(late.packets.empty());
    EXPECT_EQ(b.peerOf(a).drops[Drop::ExpiredSession], 1u);
    Actions expired = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "queued"));
    EXPECT_EQ(countOfType(expired, MessageType::Transport), 0u) << "a session past reject-after-time never sends";
    EXPECT_EQ(countOfType(expired, MessageType::Initiation), 1u);
}

// The limits on the number of messages work like those on age: the lower one starts a new
// handshake while the session goes on sending, the upper one stops it.
TEST_F(EnginePair, SessionAtItsMessageLimitRekeysAndThenStops) {
    handshake();
    // The send counter is set directly, because sending that many messages is out of reach for a
    // test. The reference stays valid further down, as the initiations are not delivered and no
    // new session replaces this one.
    Keypair& session = *a.peerOf(b).current;
    session.nextSendCounter = kRekeyAfterMessages;
    now += kRekeyTimeout;  // past the rate limit of initiations
    Actions out = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    EXPECT_EQ(countOfType(out, MessageType::Transport), 1u);
    EXPECT_EQ(countOfType(out, MessageType::Initiation), 1u);

    session.nextSendCounter = kRejectAfterMessages;
    // Another full timeout has to pass, because the initiation just sent blocks a further one
    // until then.
    now += kRekeyTimeout;
    out = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "y"));
    EXPECT_EQ(countOfType(out, MessageType::Transport), 0u);
    EXPECT_EQ(countOfType(out, MessageType::Initiation), 1u);
}

// handshake() leaves b with a message it has received and not answered. If b has nothing to send
// within the keepalive timeout, it sends an empty message so that a knows the session works.
TEST_F(EnginePair, PassiveKeepaliveAnswersDataAfterTenSeconds) {
    handshake();
    now += kKeepaliveTimeout - 1s;
    EXPECT_TRUE(tick(b).datagrams.empty());
    // The deadline must name the exact moment, since a caller that sleeps until then would
    // otherwise send the keepalive late.
    EXPECT_EQ(b.engine.nextDeadline(), now + 1s);
    now += 1s;
    Actions keepalive = tick(b);
    ASSERT_EQ(keepalive.datagrams.size(), 1u);
    // The smallest transport message is the header and the tag around an empty payload.
    EXPECT_EQ(keepalive.datagrams[0].bytes.size(), kTransportMinSize);
    deliver(b, std::move(keepalive));
    EXPECT_TRUE(a.delivered.empty()) << "keepalives are not delivered";
}

TEST_F(EnginePair, DataWithoutAnswerStartsANewHandshake) {
    handshake();
    // This answers what a sent during the handshake, so the wait measured below begins with the
    // lost packet and not earlier.
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "ack"));
    now += kRekeyTimeout;
    // Sending it also counts as a's answer to b's packet. Without that, a would owe a passive
    // keepalive, and the next tick would not be empty.
    Actions lost = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "lost"));  // never delivered
    ASSERT_EQ(lost.datagrams.size(), 1u);
    // An unanswered packet is given the keepalive timeout, in which the other side should have
    // replied, plus the rekey timeout. One second before the end of that nothing may happen yet.
    now += kKeepaliveTimeout + kRekeyTimeout - 1s;
    EXPECT_TRUE(tick(a).datagrams.empty());
    now += 1s + kRekeyJitterMax;
    EXPECT_EQ(countOfType(tick(a), MessageType::Initiation), 1u);
}

TEST_F(EnginePair, HandshakeRetriesGiveUpAfterTheAttemptTime) {
    std::size_t initiations =
        countOfType(fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "void")), MessageType::Initiation);
    Instant begin = now;
    // The extra 40 s leave room for the jitter of each retry and for the steps of 1 s, which can
    // make a retry up to a second late. The count below then covers the whole series.
    while (now < begin + kRekeyAttemptTime + 40s) {
        now += 1s;
        initiations += countOfType(tick(a), MessageType::Initiation);
    }
    EXPECT_EQ(initiations, 1u + kMaxHandshakeAttempts);
    EXPECT_TRUE(a.peerOf(b).queue.empty()) << "queued packets are dropped";
    // The one packet that was waiting is counted when the engine gives up, so it does not vanish
    // without a trace.
    EXPECT_EQ(a.peerOf(b).drops[Drop::NoHandshake], 1u);
    ASSERT_TRUE(a.peerOf(b).timers.zeroKeys);
    // With the retries over, erasing the key material is the only timer left, so the engine's next
    // deadline must be that one.
    EXPECT_EQ(a.engine.nextDeadline(), a.peerOf(b).timers.zeroKeys);
}

// Sessions stop being used after one reject time, but their keys stay in memory until three have
// passed. The test looks one second before that moment and exactly at it.
TEST_F(EnginePair, KeysAreZeroedAfterThreeRejectTimesOfSilence) {
    handshake();
    now += 3 * kRejectAfterTime - 1s;
    tick(a);
    EXPECT_TRUE(a.peerOf(b).current);
    now += 1s;
    tick(a);
    tick(b);
    EXPECT_FALSE(a.peerOf(b).current);
    EXPECT_FALSE(a.peerOf(b).previous);
    EXPECT_FALSE(b.peerOf(a).current);
}

TEST_F(EnginePair, PersistentKeepaliveStartsAtOnceAndRepeats) {
    Actions out;
    ASSERT_TRUE(uapiSet(a.engine, fmt::format("public_key={}\npersistent_keepalive_interval=25\n", toHex(b.publicKey)),
                        now, out));
    ASSERT_EQ(countOfType(out, MessageType::Initiation), 1u) << "a running device sends at once";
    // a has no packet waiting, so it sends an empty transport message once the response arrives.
    // That is enough to confirm the session at b.
    deliver(a, std::move(out));
    EXPECT_TRUE(b.peerOf(a).current) << "the keepalive confirmed the session";

    now += 24s;
    EXPECT_TRUE(tick(a).datagrams.empty());
    now += 1s;
    Actions keepalive = tick(a);
    ASSERT_EQ(keepalive.datagrams.size(), 1u);
    EXPECT_EQ(keepalive.datagrams[0].bytes.size(), kTransportMinSize);

    Actions again;
    // The interval changes from 25 to 30 while the keepalive is already on, so only the timing is
    // altered and nothing is sent at once.
    ASSERT_TRUE(uapiSet(a.engine, fmt::format("public_key={}\npersistent_keepalive_interval=30\n", toHex(b.publicKey)),
                        now, again));
    EXPECT_TRUE(again.datagrams.empty()) << "only turning it on sends at once";
}

TEST_F(EnginePair, QueueKeepsTheNewestPacketsWhileTheHandshakeRuns) {
    Actions first;
    for (int i = 0; i < 10; ++i) {
        Actions out = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", std::to_string(i)));
        // Only the first packet starts a handshake. Its initiation is held back so that the other
        // nine pile up in the queue.
        if (i == 0) {
            first = std::move(out);
        } else {
            EXPECT_TRUE(out.datagrams.empty()) << "one initiation per rekey timeout";
        }
    }
    deliver(a, std::move(first));
    // The queue drops its oldest packet to make room. Of the packets 0 to 9 the last four, 6 to 9,
    // remain, and the six before them are counted as QueueFull.
    ASSERT_EQ(b.delivered.size(), kQueueLimit);
    EXPECT_EQ(b.delivered.front(), ipv4Packet("10.0.0.1", "10.0.0.2", "6"));
    EXPECT_EQ(b.delivered.back(), ipv4Packet("10.0.0.1", "10.0.0.2", "9"));
    EXPECT_EQ(a.peerOf(b).drops[Drop::QueueFull], 10u - kQueueLimit);
}

// Sessions depend on the device's static key, so a new private key ends them, while the peers and
// their settings stay. The next packet has to start a handshake from scratch.
TEST_F(EnginePair, ChangingThePrivateKeyEndsSessions) {
    handshake();
    Actions out;
    Key fresh = newPrivateKey();
    ASSERT_TRUE(uapiSet(a.engine, "private_key=" + toHex(fresh) + "\n", now, out));
    EXPECT_FALSE(a.peerOf(b).current);
    ASSERT_TRUE(uapiSet(a.engine, "private_key=" + toHex(fresh) + "\n", now, out));
    // The wait puts the new initiation past the minimum distance from the one that handshake()
    // sent.
    now += kRekeyTimeout;
    Actions next = fromTun(a, ipv4Packet("10.0.0.1", "10.0.0.2", "x"));
    EXPECT_EQ(countOfType(next, MessageType::Initiation), 1u);
}

TEST_F(EnginePair, LogsCarryNoSecret) {
    handshake();
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "x"));
    // Past the rekey time, the next packet starts a second handshake. It is needed so that a has
    // both a current and a previous session whose keys can be looked for below.
    now += kRekeyAfterTime + 1s;
    send(a, ipv4Packet("10.0.0.1", "10.0.0.2", "y"));
    Actions replay;
    b.engine.fromNetwork(a.endpoint, wire.front().bytes, now, false, replay);
    ASSERT_FALSE(a.logLines.empty());
    ASSERT_FALSE(b.logLines.empty());

    const Peer& peer = a.peerOf(b);
    std::vector<Key> secrets = {a.privateKey, b.privateKey, psk, peer.current->sendKey, peer.current->receiveKey,
                                peer.previous->sendKey, peer.previous->receiveKey};
    for (const Node* node : {&a, &b}) {
        for (const std::string& line : node->logLines) {
            for (const Key& secret : secrets) {
                for (const std::string& form : {toHex(secret), toBase64(secret)}) {
                    // Only the first 12 characters of each form are searched for, so a shortened
                    // key in a log line is found as well: 6 bytes of it in hex, 9 bytes in base64.
                    EXPECT_EQ(line.find(form.substr(0, 12)), std::string::npos) << line;
                }
            }
        }
    }
}

TEST_F(EnginePair, GarbageFromTheNetworkIsIgnored) {
    handshake();
    struct Case {
        std::vector<std::uint8_t> datagram;
        Drop reason;
    };
    const std::vector<Case> junk = {
        {{}, Drop::NotWireGuard},
        {{1, 0, 0, 0}, Drop::NotWireGuard},
        {std::vector<std::uint8_t>(kInitiationSize, 0), Drop::BadMac1},
        {std::vector<std::uint8_t>(kResponseSize, 0), Drop::BadMac1},
        {std::vector<std::uint8_t>(kCookieReplySize, 0), Drop::UnknownIndex},
        {std::vector<std::uint8_t>(kTransportMinSize, 0), Drop::UnknownIndex},
    };
    // The entries are copied, not bound by reference, because the first byte is changed below and
    // the table is const.
    for (auto [datagram, reason] : junk) {
        if (!datagram.empty()) {
            // The type byte is chosen by length, so a message of the right size gets past the
            // first check and fails at the next one, its mac1 or its index. The four-byte case is
            // too short for a transport message and stops at the first.
            datagram[0] = static_cast<std::uint8_t>(datagram.size() == kInitiationSize  ? 1
                                                    : datagram.size() == kResponseSize  ? 2
                                                    : datagram.size() == kCookieReplySize ? 3
                                                                                          : 4);
        }
        const std::uint64_t before = a.engine.drops()[reason];
        Actions out;
        a.engine.fromNetwork(b.endpoint, datagram, now, false, out);
        EXPECT_TRUE(out.datagrams.empty());
        EXPECT_TRUE(out.packets.empty());
        EXPECT_EQ(a.engine.drops()[reason], before + 1) << dropName(reason);
    }
    // Nothing in these datagrams leads to a peer, so they are counted for the engine alone.
    EXPECT_TRUE(a.peerOf(b).drops.empty()) << "nothing of it is the peer's";
    send(b, ipv4Packet("10.0.0.2", "10.0.0.1", "still fine"));
    EXPECT_EQ(a.delivered.size(), 1u);
}


TEST_F(EnginePair, PeerKeyOfSmallOrderGetsNothingSent) {
    // The identity element and a point of order 8: neither gives a shared secret.
    for (const char* key : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        Actions out;
        ASSERT_TRUE(uapiSet(
            a.engine, fmt::format("public_key={}\nendpoint=192.0.2.9:51820\nallowed_ip=10.0.0.9/32\n", key), now, out));
        a.engine.fromTun(ipv4Packet("10.0.0.1", "10.0.0.9", "x"), now, out);
        EXPECT_TRUE(out.datagrams.empty()) << key;
        // 30 steps of 5 s cover 150 s, many times the wait between two attempts. The results of
        // fromTun and the ticks gather in the same Actions, so a datagram sent at any step would
        // be seen at the end.
        for (int step = 0; step < 30; ++step) {
            now += 5s;
            a.engine.tick(now, out);
        }
        EXPECT_TRUE(out.datagrams.empty()) << key << ": nor on retry";
    }
}

// Initiations that reach b with a valid mac1 but that b cannot answer, and one for a device without a key.
TEST_F(EnginePair, UnanswerableInitiationsAreCountedByReason) {
    auto initiationFrom = [&](const Key& privateKey) {
        Identity identity;
        identity.privateKey = privateKey;
        identity.publicKey = publicKeyOf(privateKey);
        Handshake handshake;
        auto bytes = serialize(*createInitiation(identity, b.publicKey, handshake, 7, tai64n(wall())));
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    // MACs are added as a separate step so that a message can be damaged first. mac1 then covers
    // the damaged bytes and is valid, and b goes on to the decryption that is meant to fail.
    auto withMacs = [&](std::vector<std::uint8_t> bytes) {
        CookieJar jar;
        jar.setPeerKey(b.publicKey);
        jar.addMacs(bytes, now);
        return bytes;
    };
    auto stranger = withMacs(initiationFrom(newPrivateKey()));
    auto damaged = initiationFrom(a.privateKey);
    // Four bytes of type and reserved space, four of sender index and 32 of ephemeral key come
    // first, so byte 40 is the first of the encrypted static key.
    damaged[40] ^= 1;  // inside the encrypted static key
    damaged = withMacs(std::move(damaged));

    Actions out;
    b.engine.fromNetwork(a.endpoint, stranger, now, false, out);
    now += 1s;
    b.engine.fromNetwork(a.endpoint, damaged, now, false, out);
    EXPECT_TRUE(out.datagrams.empty());
    EXPECT_EQ(b.engine.drops()[Drop::UnknownPeer], 1u);
    EXPECT_EQ(b.engine.drops()[Drop::BadHandshake], 1u);

    // Without a private key this engine cannot even check who the sender is, so the same message
    // is counted under a different reason than at b.
    Engine keyless{Engine::Options{}};
    keyless.fromNetwork(a.endpoint, stranger, now, false, out);
    EXPECT_EQ(keyless.drops()[Drop::NoPrivateKey], 1u);
}

TEST_F(EnginePair, RefusalsAreSummedUpInTheLogAtMostOnceAMinute) {
    const std::vector<std::uint8_t> junk = {9, 9, 9};
    Actions first;
    a.engine.fromNetwork(b.endpoint, junk, now, false, first);
    EXPECT_EQ(first.logLines, std::vector<std::string>{"Dropped: 1 not_wireguard"}) << "the first at once";

    // 30 s after the first line the minute is not over, so these refusals are only counted for the
    // next summary.
    now += 30s;
    Actions meanwhile;
    a.engine.fromNetwork(b.endpoint, junk, now, false, meanwhile);
    a.engine.fromTun(ipv4Packet("10.0.0.1", "10.0.0.3", "nobody"), now, meanwhile);
    EXPECT_TRUE(meanwhile.logLines.empty());

    now += 31s;
    Actions later;
    a.engine.fromNetwork(b.endpoint, junk, now, false, later);
    // The first line went out at 0 s and this one at 61 s. It covers the refusals at 30 s and 61
    // s, two datagrams and one packet; the one already reported is left out, while the total
    // counter below still includes it.
    EXPECT_EQ(later.logLines,
              std::vector<std::string>{"Dropped in the last 61 s: 2 not_wireguard, 1 no_peer_for_destination"});
    EXPECT_EQ(a.engine.drops()[Drop::NotWireGuard], 3u);
}

TEST_F(EnginePair, GetListsTheRefusalsOfTheDeviceAndOfEachPeer) {
    handshake();
    // This refusal has a known sender and is listed for the device and for the peer. The junk that
    // follows has no sender and is listed for the device only.
    send(b, ipv4Packet("10.0.0.99", "10.0.0.1", "spoofed"));
    Actions out;
    a.engine.fromNetwork(b.endpoint, std::vector<std::uint8_t>{9, 9, 9}, now, false, out);
    std::string get = uapiGet(a.engine);
    // The search string runs across several lines to fix the place of the device's counters: after
    // listen_port and before the first peer. A reader of this format takes what follows public_key
    // as belonging to that peer.
    EXPECT_NE(get.find("listen_port=51820\ndropped_not_wireguard=1\ndropped_source_not_allowed=1\npublic_key="),
              std::string::npos)
        << get;
    EXPECT_TRUE(get.ends_with("allowed_ip=10.0.0.2/32\ndropped_source_not_allowed=1\n")) << get;
    EXPECT_EQ(uapiGet(b.engine).find("dropped_"), std::string::npos) << "nothing refused, nothing listed";
}

}  // namespace
}  // namespace quintarel::wireguard::testing
