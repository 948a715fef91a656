#include "daemon/wireguard/crypto.h"
#include "tests/daemon/wireguard/hex.h"

#include <gtest/gtest.h>

namespace quintarel::wireguard {
namespace {

using testing::arrayOf;
using testing::bytesOf;
using testing::bytesOfText;

// Expected values for HMAC, keyed BLAKE2s and the KDF come from Python's hashlib and hmac modules.
const Key kSequenceKey = arrayOf<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(Blake2s, HashesTheRfc7693Example) {
    auto abc = bytesOfText("abc");
    EXPECT_EQ(toHex(hash({abc})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    auto a = bytesOfText("a");
    auto bc = bytesOfText("bc");
    EXPECT_EQ(hash({a, bc}), hash({abc})) << "parts are hashed as one concatenation";
}

TEST(Blake2s, HmacAndKeyedMacMatchIndependentImplementations) {
    auto data = bytesOfText("WireGuard");
    EXPECT_EQ(toHex(hmac(kSequenceKey, {data})), "5415924543576b3f5ee867c94e1aab70586d33b32fae3fccd2c635b3e1d7198d");
    EXPECT_EQ(toHex(mac(kSequenceKey, data)), "c44bc1a201f2ff374d10eda15244ad8a");
    EXPECT_EQ(toHex(mac(ByteView(kSequenceKey).first(16), data)), "d1e1bb5b57bb4d87292940c814de9239");
}

TEST(Blake2s, KdfYieldsTheChainedHmacOutputs) {
    auto data = bytesOfText("WireGuard");
    std::array<Hash, 3> three{};
    kdf(kSequenceKey, data, three);
    EXPECT_EQ(toHex(three[0]), "7e615ce2573f4139b960d562ec463daf7164bd86a0a64c0adc374ff2655769f3");
    EXPECT_EQ(toHex(three[1]), "42dbbd4438e101cd2c2ea8d05ed6716bf87489aea47ece2f06358835670130bf");
    EXPECT_EQ(toHex(three[2]), "5c58c1d9808a5bfdf8f38f6487248985c04f4b6d0fe427516935a0f6903b0157");
    std::array<Hash, 1> one{};
    kdf(kSequenceKey, data, one);
    EXPECT_EQ(one[0], three[0]);
}

TEST(X25519, MatchesRfc7748) {
    Key shared{};
    ASSERT_TRUE(x25519(shared, arrayOf<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       arrayOf<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")));
    EXPECT_EQ(toHex(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    Key alice = arrayOf<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Key bob = arrayOf<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(toHex(publicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    ASSERT_TRUE(x25519(shared, alice, publicKeyOf(bob)));
    EXPECT_EQ(toHex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

TEST(X25519, RefusesPointsOfSmallOrder) {
    Key shared{};
    Key zero{};
    EXPECT_FALSE(x25519(shared, newPrivateKey(), zero));
    Key one{};
    one[0] = 1;
    EXPECT_FALSE(x25519(shared, newPrivateKey(), one));
}

const auto kSunscreen = bytesOfText(
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.");
const Key kRfcKey = arrayOf<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto kRfcAd = bytesOf("50515253c0c1c2c3c4c5c6c7");

TEST(Aead, ChaCha20Poly1305MatchesRfc8439) {
    std::vector<std::uint8_t> out(kSunscreen.size() + kAeadTagSize);
    sealWithNonce(out, kRfcKey, arrayOf<12>("070000004041424344454647"), kSunscreen, kRfcAd);
    EXPECT_EQ(toHex(out),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
              "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Aead, CounterNonceIsLittleEndianAfterFourZeroBytes) {
    std::vector<std::uint8_t> byCounter(kSunscreen.size() + kAeadTagSize);
    std::vector<std::uint8_t> byNonce(byCounter.size());
    seal(byCounter, kRfcKey, 0x0807060504030201, kSunscreen, kRfcAd);
    sealWithNonce(byNonce, kRfcKey, arrayOf<12>("000000000102030405060708"), kSunscreen, kRfcAd);
    EXPECT_EQ(byCounter, byNonce);

    std::vector<std::uint8_t> back(kSunscreen.size());
    EXPECT_TRUE(open(back, kRfcKey, 0x0807060504030201, byCounter, kRfcAd));
    EXPECT_EQ(back, kSunscreen);
    EXPECT_FALSE(open(back, kRfcKey, 0x0807060504030202, byCounter, kRfcAd));
    byCounter[3] ^= 1;
    EXPECT_FALSE(open(back, kRfcKey, 0x0807060504030201, byCounter, kRfcAd));
    EXPECT_FALSE(open(back, kRfcKey, 0, ByteView(byCounter).first(15), {}));
}

// Transport data sealed by either library opens with the other, byte for byte the same, at sizes on
// both sides of the switch between them and at the block edges.
TEST(TransportAead, TheTwoLibrariesInteroperate) {
    const std::uint64_t counter = 0x0102030405060708;
    TransportSealer sealer(kRfcKey);
    TransportOpener opener(kRfcKey);
    for (std::size_t size : {0u, 1u, 15u, 16u, 127u, 128u, 511u, 512u, 1420u, 65519u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> plaintext(size);
        for (std::size_t i = 0; i < size; ++i) {
            plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        std::vector<std::uint8_t> bySodium(size + kAeadTagSize);
        std::vector<std::uint8_t> byOpenSsl(bySodium.size());
        sealer.seal(AeadLibrary::Sodium, bySodium, counter, plaintext);
        sealer.seal(AeadLibrary::OpenSsl, byOpenSsl, counter, plaintext);
        ASSERT_EQ(bySodium, byOpenSsl);
        std::vector<std::uint8_t> byChoice(bySodium.size());
        sealer.seal(byChoice, counter, plaintext);
        EXPECT_EQ(byChoice, bySodium);

        for (AeadLibrary library : {AeadLibrary::Sodium, AeadLibrary::OpenSsl}) {
            SCOPED_TRACE(library == AeadLibrary::Sodium ? "libsodium opens" : "OpenSSL opens");
            std::vector<std::uint8_t> back(size, 0xee);
            EXPECT_TRUE(opener.open(library, back, counter, bySodium));
            EXPECT_EQ(back, plaintext);
            EXPECT_FALSE(opener.open(library, back, counter + 1, bySodium));
            auto tampered = bySodium;
            tampered.back() ^= 0x80;
            EXPECT_FALSE(opener.open(library, back, counter, tampered)) << "tag";
            if (size > 0) {
                tampered = bySodium;
                tampered[size / 2] ^= 1;
                EXPECT_FALSE(opener.open(library, back, counter, tampered)) << "ciphertext";
            }
            EXPECT_TRUE(opener.open(library, back, counter, bySodium)) << "a refusal leaves the context usable";
            EXPECT_FALSE(opener.open(library, back, counter, ByteView(bySodium).first(kAeadTagSize - 1)));
        }
    }
}

TEST(Aead, XChaCha20Poly1305MatchesTheDraftVectorAndRoundTrips) {
    XNonce nonce = arrayOf<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
    std::vector<std::uint8_t> out(kSunscreen.size() + kAeadTagSize);
    xseal(out, kRfcKey, nonce, kSunscreen, kRfcAd);
    EXPECT_EQ(toHex(out),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
              "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
              "21f9664c97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> back(kSunscreen.size());
    EXPECT_TRUE(xopen(back, kRfcKey, nonce, out, kRfcAd));
    EXPECT_EQ(back, kSunscreen);
    nonce[0] ^= 1;
    EXPECT_FALSE(xopen(back, kRfcKey, nonce, out, kRfcAd));
}

TEST(Tai64n, LabelsSecondsAndHidesFineNanoseconds) {
    using namespace std::chrono;
    EXPECT_EQ(toHex(tai64n(system_clock::time_point{})), "400000000000000a00000000");
    auto t = system_clock::time_point{seconds(0x01020304) + nanoseconds(0x0fffffff)};
    EXPECT_EQ(toHex(tai64n(t)), "400000000102030e0f000000");
    EXPECT_LT(tai64n(t), tai64n(t + seconds(1)));
}

TEST(Secrets, WipeAndCompare) {
    Key key = kRfcKey;
    wipe(key);
    EXPECT_TRUE(isZero(key));
    EXPECT_TRUE(equalConstantTime(kRfcKey, kRfcKey));
    EXPECT_FALSE(equalConstantTime(kRfcKey, key));
    EXPECT_FALSE(equalConstantTime(ByteView(kRfcKey).first(4), kRfcKey));
}

}  // namespace
}  // namespace quintarel::wireguard
