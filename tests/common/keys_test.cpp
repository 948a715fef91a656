#include "common/encoding.h"
#include "common/keys.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quintarel {
namespace {

Key keyFromHex(std::string_view hex) {
    auto bytes = fromHex(hex);
    Key key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

TEST(Keys, PublicKeyMatchesTheCurve25519TestVector) {
    // The published Curve25519 test vector for Alice's key pair.
    Key privateKey = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(toHex(publicKeyFor(privateKey)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Keys, ClampingSetsTheRequiredBits) {
    Key all{};
    all.fill(0xff);
    clampPrivateKey(all);
    EXPECT_EQ(all[0], 0xf8);
    EXPECT_EQ(all[31], 0x7f);

    Key none{};
    clampPrivateKey(none);
    EXPECT_EQ(none[0], 0x00);
    EXPECT_EQ(none[31], 0x40);
}

TEST(Keys, EachPairIsFreshClampedAndConsistent) {
    KeyPair first = generateKeyPair();
    KeyPair second = generateKeyPair();
    EXPECT_NE(first.privateKey, second.privateKey);
    EXPECT_NE(first.publicKey, second.publicKey);
    for (const KeyPair* pair : {&first, &second}) {
        EXPECT_EQ(pair->privateKey[0] & 7, 0);
        EXPECT_EQ(pair->privateKey[31] & 0xc0, 0x40);
        EXPECT_EQ(publicKeyFor(pair->privateKey), pair->publicKey);
        EXPECT_EQ(toBase64(pair->publicKey).size(), 44u);
    }
}

}  // namespace
}  // namespace quintarel
