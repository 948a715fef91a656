#include "common/wireguard/mac1.h"

#include "common/encoding.h"
#include "common/keys.h"
#include "common/wireguard/blake2s.h"
#include "tests/support/wireguard_datagrams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace quintarel::wireguard {
namespace {

using quintarel::testing::initiation;
using quintarel::testing::response;
using quintarel::testing::transport;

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
    EXPECT_EQ(toHex(mac(key, message)), "03a55c329de13c8e850faad2618d1d34");
    EXPECT_EQ(toHex(mac(key, std::span(message).first(60))), "e9fc050ff3b7039d67493a8878945b9c");

    // The same bytes as the start of a whole initiation and of a whole response.
    Bytes initiationBytes(148, 0xee);
    std::copy(message.begin(), message.end(), initiationBytes.begin());
    EXPECT_EQ(toHex(mac1Of(key, initiationBytes)), "03a55c329de13c8e850faad2618d1d34");
    Bytes responseBytes(92, 0xee);
    std::copy_n(message.begin(), 60, responseBytes.begin());
    EXPECT_EQ(toHex(mac1Of(key, responseBytes)), "e9fc050ff3b7039d67493a8878945b9c");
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

}  // namespace
}  // namespace quintarel::wireguard
