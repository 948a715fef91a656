/*
 * Checks that Mac1Check tells which public key a WireGuard handshake message was made for. A check
 * is built from the algorithm and one message, then asked about receivers' keys prepared by
 * mac1KeyFor. The tests compare it with a fixed vector, search for the receiver among several
 * keys, and feed it messages that must match no key.
 */
#include "coordinator/mac1_check.h"

#include "common/encoding.h"
#include "common/wireguard/messages.h"
#include "common/keys.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quintarel::coordinator {
namespace {

using testing::initiation;
using wireguard::kInitiationSize;
using wireguard::mac1KeyFor;
using wireguard::Mac1Key;
using testing::response;
using testing::transport;

// The mac covers the bytes before this offset, so the vector below fills the message only up to
// here.
constexpr std::size_t kMac1At = wireguard::mac1Offset(kInitiationSize);

TEST(Mac1Check, MatchesAKnownVector) {
    // Computed with an unrelated BLAKE2s implementation (Python's hashlib) for public key 00 01 .. 1f
    // and an initiation whose covered bytes after its header are i*7 mod 256.
    Key publicKey;
    std::iota(publicKey.begin(), publicKey.end(), std::uint8_t{0});
    Bytes hello(kInitiationSize);
    for (std::size_t i = 4; i < kMac1At; ++i) {
        hello[i] = static_cast<std::uint8_t>(i * 7 % 256);
    }
    // A WireGuard initiation starts with type 1 and three zero bytes, which is why the fill starts
    // at byte 4.
    hello[0] = 1;
    const Bytes mac = fromHex("4467ce3f5a5ca963096642460df1550e").value();
    std::copy(mac.begin(), mac.end(), hello.begin() + kMac1At);
    const Mac1Algorithm algorithm;
    EXPECT_TRUE(Mac1Check(algorithm, hello).madeFor(mac1KeyFor(publicKey)));
    // Flips one bit in the last byte of the mac, so a comparison that stopped early would still
    // accept it.
    hello[kMac1At + wireguard::Mac{}.size() - 1] ^= 1;
    EXPECT_FALSE(Mac1Check(algorithm, hello).madeFor(mac1KeyFor(publicKey)));
}

TEST(Mac1Check, OneCheckFindsTheReceiversKeyAmongManyInAnyOrder) {
    const Mac1Algorithm algorithm;
    std::vector<KeyPair> pairs;
    std::vector<Mac1Key> keys;
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(generateKeyPair());
        keys.push_back(mac1KeyFor(pairs.back().publicKey));
    }
    for (std::size_t receiver = 0; receiver < pairs.size(); ++receiver) {
        const Bytes hello = initiation(7, pairs[receiver].publicKey);
        Mac1Check check(algorithm, hello);
        // The second round asks the same object again, so an answer may not depend on the keys it
        // was asked about before.
        for (std::size_t round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < keys.size(); ++i) {
                EXPECT_EQ(check.madeFor(keys[i]), i == receiver) << receiver << " " << i;
            }
        }
    }
}

TEST(Mac1Check, AcceptsOnlyAnIntactHandshake) {
    const Mac1Algorithm algorithm;
    const KeyPair receiver = generateKeyPair();
    const Mac1Key key = mac1KeyFor(receiver.publicKey);
    Bytes tampered = initiation(7, receiver.publicKey);
    // Byte 20 lies in the covered part, so the mac no longer fits the contents.
    tampered[20] ^= 1;
    EXPECT_FALSE(Mac1Check(algorithm, tampered).madeFor(key));
    EXPECT_TRUE(Mac1Check(algorithm, response(8, 7, receiver.publicKey)).madeFor(key));
    EXPECT_FALSE(Mac1Check(algorithm, transport(7)).madeFor(key));
    Bytes truncated = initiation(7, receiver.publicKey);
    // The byte removed comes after mac1, which is itself intact, so it is the wrong length that
    // has to cause the refusal.
    truncated.pop_back();
    EXPECT_FALSE(Mac1Check(algorithm, truncated).madeFor(key));
}

}  // namespace
}  // namespace quintarel::coordinator
