#include "daemon/wireguard/cookie.h"
#include "daemon/wireguard/handshake.h"
#include "daemon/wireguard/keypair.h"

#include <gtest/gtest.h>

namespace quintarel::wireguard {
namespace {

using namespace std::chrono_literals;

struct Side {
    Identity identity;
    Handshake handshake;

    Side() {
        identity.privateKey = newPrivateKey();
        identity.publicKey = publicKeyOf(identity.privateKey);
    }
};

class HandshakeTest : public ::testing::Test {
protected:
    Side initiator;
    Side responder;
    Key psk{};
    Timestamp timestamp = tai64n(std::chrono::system_clock::time_point{} + 1000s);
};

TEST_F(HandshakeTest, BothSidesDeriveMatchingSessionKeys) {
    psk[0] = 42;
    Initiation initiation = *createInitiation(initiator.identity, responder.identity.publicKey,
                                              initiator.handshake, 111, timestamp);
    auto received = consumeInitiation(responder.identity, initiation);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->remoteStatic, initiator.identity.publicKey);
    EXPECT_EQ(received->timestamp, timestamp);
    EXPECT_EQ(received->sender, 111u);

    acceptInitiation(responder.handshake, std::move(*received));
    auto answer = createResponse(responder.handshake, initiator.identity.publicKey, psk, 222);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.receiver, 111u);
    EXPECT_EQ(answer->first.sender, 222u);
    EXPECT_EQ(responder.handshake.state, Handshake::State::Idle) << "responder secrets are dropped at once";

    auto keys = consumeResponse(initiator.identity, initiator.handshake, psk, answer->first);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->send, answer->second.receive);
    EXPECT_EQ(keys->receive, answer->second.send);
    EXPECT_NE(keys->send, keys->receive);
    EXPECT_TRUE(isZero(initiator.handshake.localEphemeral)) << "ephemeral secret wiped";
    EXPECT_TRUE(isZero(initiator.handshake.chainingKey));
}

TEST_F(HandshakeTest, RefusesWrongKeysAndTampering) {
    Initiation initiation = *createInitiation(initiator.identity, responder.identity.publicKey,
                                              initiator.handshake, 1, timestamp);
    Side stranger;
    EXPECT_FALSE(consumeInitiation(stranger.identity, initiation)) << "addressed to someone else";
    Initiation tampered = initiation;
    tampered.encryptedTimestamp[0] ^= 1;
    EXPECT_FALSE(consumeInitiation(responder.identity, tampered));

    auto received = consumeInitiation(responder.identity, initiation);
    ASSERT_TRUE(received);
    acceptInitiation(responder.handshake, std::move(*received));
    Key otherPsk{};
    otherPsk[5] = 1;
    auto answer = createResponse(responder.handshake, initiator.identity.publicKey, otherPsk, 2);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(consumeResponse(initiator.identity, initiator.handshake, psk, answer->first))
        << "preshared keys differ";
    EXPECT_EQ(initiator.handshake.state, Handshake::State::InitiationSent) << "a bad response leaves the handshake";

    Response misdirected = answer->first;
    misdirected.receiver = 99;
    EXPECT_FALSE(consumeResponse(initiator.identity, initiator.handshake, psk, misdirected));
    EXPECT_FALSE(createResponse(responder.handshake, initiator.identity.publicKey, psk, 3))
        << "one response per accepted initiation";
}

TEST(Cookie, Mac1AndMac2FollowTheCookieFlow) {
    Key responderKey = publicKeyOf(newPrivateKey());
    CookieChecker checker;
    checker.setPublicKey(responderKey);
    CookieJar jar;
    jar.setPeerKey(responderKey);
    Instant now{};
    const std::array<std::uint8_t, 6> source{192, 0, 2, 1, 0xca, 0x6c};
    const std::array<std::uint8_t, 6> elsewhere{192, 0, 2, 2, 0xca, 0x6c};

    std::array<std::uint8_t, kInitiationSize> message{};
    message[0] = 1;
    jar.addMacs(message, now);
    EXPECT_TRUE(checker.mac1Valid(message));
    EXPECT_FALSE(checker.mac2Valid(message, source, now)) << "no cookie yet";

    auto tampered = message;
    tampered[20] ^= 1;
    EXPECT_FALSE(checker.mac1Valid(tampered));

    CookieReply reply = checker.makeReply(message, 5, source, now);
    EXPECT_EQ(reply.receiver, 5u);
    EXPECT_TRUE(jar.consumeReply(reply, now));
    CookieReply forged = reply;
    forged.encryptedCookie[0] ^= 1;
    EXPECT_FALSE(jar.consumeReply(forged, now));

    jar.addMacs(message, now + 1s);
    EXPECT_TRUE(checker.mac2Valid(message, source, now + 1s));
    EXPECT_FALSE(checker.mac2Valid(message, elsewhere, now + 1s)) << "the cookie is bound to the source";
    EXPECT_FALSE(checker.mac2Valid(message, source, now + kCookieRefreshTime)) << "secret rotated";

    jar.addMacs(message, now + kCookieRefreshTime);
    EXPECT_TRUE(isZero(ByteView(message).subspan(mac2Offset(message.size())))) << "stale cookie not used";
}

TEST(Transport, SealedPacketsOpenWithTheMatchingKeypairOnly) {
    SessionKeys a;
    a.send = publicKeyOf(newPrivateKey());
    a.receive = publicKeyOf(newPrivateKey());
    SessionKeys b;
    b.send = a.receive;
    b.receive = a.send;
    Keypair sender(std::move(a), Instant{}, true, 1, 2);
    Keypair receiver(std::move(b), Instant{}, false, 2, 1);
    std::vector<std::uint8_t> packet(21, 0x45);

    auto message = sealTransport(sender, 7, packet, 1360);
    EXPECT_EQ(message.size(), kTransportHeaderSize + 32 + kAeadTagSize) << "padded to 16";
    auto plain = openTransport(receiver, 7, message);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 32u);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), plain->begin()));
    EXPECT_FALSE(openTransport(receiver, 8, message));
    EXPECT_FALSE(openTransport(sender, 7, message));
    EXPECT_EQ(paddedSize(1359, 1360), 1360u);
    EXPECT_EQ(paddedSize(1360, 1360), 1360u);
    EXPECT_EQ(paddedSize(1361, 1360), 1361u);
    EXPECT_EQ(paddedSize(0, 1360), 0u);
}

}  // namespace
}  // namespace quintarel::wireguard
