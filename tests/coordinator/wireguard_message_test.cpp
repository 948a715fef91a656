#include "coordinator/wireguard_message.h"

#include "common/encoding.h"
#include "common/keys.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quintarel::coordinator {
namespace {

using testing::cookieReply;
using testing::initiation;
using testing::response;
using testing::transport;

TEST(Mac1, MatchesAKnownVector) {
    // Computed with an unrelated BLAKE2s implementation (Python's hashlib) for public key 00 01 .. 1f
    // and a message of bytes i*7 mod 256.
    Key publicKey;
    std::iota(publicKey.begin(), publicKey.end(), std::uint8_t{0});
    Bytes message(116);
    for (std::size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<std::uint8_t>(i * 7 % 256);
    }
    const Mac1Key key = mac1KeyFor(publicKey);
    EXPECT_EQ(toHex(key), "4fb2527ac956001553dc1ad9b55171b7d9daa3de1cdbcd71451830170c7e6cac");
    EXPECT_EQ(toHex(computeMac1(key, message)), "03a55c329de13c8e850faad2618d1d34");
    EXPECT_EQ(toHex(computeMac1(key, std::span(message).first(60))), "e9fc050ff3b7039d67493a8878945b9c");
}

TEST(Mac1, AcceptsOnlyTheReceiversKeyAndAnIntactMessage) {
    const KeyPair receiver = generateKeyPair();
    const KeyPair other = generateKeyPair();
    const Bytes hello = initiation(7, receiver.publicKey);
    EXPECT_TRUE(mac1Matches(mac1KeyFor(receiver.publicKey), hello));
    EXPECT_FALSE(mac1Matches(mac1KeyFor(other.publicKey), hello));

    Bytes tampered = hello;
    tampered[20] ^= 1;
    EXPECT_FALSE(mac1Matches(mac1KeyFor(receiver.publicKey), tampered));

    const Bytes answer = response(8, 7, receiver.publicKey);
    EXPECT_TRUE(mac1Matches(mac1KeyFor(receiver.publicKey), answer));
    EXPECT_FALSE(mac1Matches(mac1KeyFor(other.publicKey), answer));
    EXPECT_FALSE(mac1Matches(mac1KeyFor(receiver.publicKey), transport(7)));
}

TEST(WireGuardMessage, ReadsTheIndexesOfEachKind) {
    const Key key{};
    const auto first = parseWireGuardMessage(initiation(0x01020304, key));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, MessageType::HandshakeInitiation);
    EXPECT_EQ(first->senderIndex, 0x01020304u);

    const auto second = parseWireGuardMessage(response(0xaabbccdd, 0x01020304, key));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, MessageType::HandshakeResponse);
    EXPECT_EQ(second->senderIndex, 0xaabbccddu);
    EXPECT_EQ(second->receiverIndex, 0x01020304u);

    const auto cookie = parseWireGuardMessage(cookieReply(42));
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->type, MessageType::CookieReply);
    EXPECT_EQ(cookie->receiverIndex, 42u);

    const auto keepalive = parseWireGuardMessage(transport(43, 0));
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->type, MessageType::TransportData);
    EXPECT_EQ(keepalive->receiverIndex, 43u);
}

TEST(WireGuardMessage, RefusesWrongSizesTypesAndReservedBytes) {
    const Key key{};
    struct Case {
        const char* what;
        Bytes datagram;
    };
    Bytes shortInitiation = initiation(1, key);
    shortInitiation.pop_back();
    Bytes longResponse = response(1, 2, key);
    longResponse.push_back(0);
    Bytes cookie = cookieReply(1);
    cookie.push_back(0);
    Bytes reserved = transport(1);
    reserved[2] = 1;
    Bytes unknown = transport(1);
    unknown[0] = 5;
    const Case cases[] = {
        {"empty", {}},
        {"initiation one byte short", shortInitiation},
        {"response one byte long", longResponse},
        {"cookie reply one byte long", cookie},
        {"transport shorter than a keepalive", Bytes(31, 0)},
        {"reserved byte set", reserved},
        {"unknown type", unknown},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseWireGuardMessage(c.datagram)) << c.what;
    }
}

}  // namespace
}  // namespace quintarel::coordinator
