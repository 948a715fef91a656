/*
 * Checks the text rules for addresses, keys, endpoints and relay greetings, mostly with tables
 * that pair an input with the expected verdict. They pin one exact spelling per value: near misses
 * such as a leading zero, a stray space or a newline must be refused, not tidied up. The tests
 * share no state and can run in any order. The last two build their input with toBase64, so they
 * also depend on the encoder agreeing with the decoder.
 */
#include "daemon/field_rules.h"

#include "common/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::daemon {
namespace {

TEST(FieldRules, DottedIPv4) {
    const std::pair<std::string, bool> cases[] = {
        {"10.99.0.1", true},    {"0.0.0.0", true},       {"255.255.255.255", true}, {"192.168.1.10", true},
        {"256.1.1.1", false},   {"10.99.0", false},      {"10.99.0.1.5", false},    {"010.99.0.1", false},
        {"10.99.00.1", false},  {"10.99.0.1 ", false},   {" 10.99.0.1", false},     {"10.99.0.1\n", false},
        {"10..0.1", false},     {"10.99.0.", false},     {"a.b.c.d", false},        {"+1.2.3.4", false},
        {"", false},            {"::1", false},          {"1.2.3.4/24", false},     {"1234.1.1.1", false},
    };
    for (const auto& [text, valid] : cases) {
        // Printing the text names the failing row, since all rows share this line.
        EXPECT_EQ(isDottedIPv4(text), valid) << text;
    }
}

TEST(FieldRules, VirtualLanAddressesAreTheRoomsOnly) {
    const std::pair<std::string, bool> cases[] = {
        {"10.99.0.1", true},    {"10.99.0.254", true},  {"10.99.0.0", false},   {"10.99.0.255", false},
        {"10.99.1.1", false},   {"192.168.1.1", false}, {"10.99.0.01", false},  {"10.99.0.1000", false},
        {"110.99.0.1", false},  {"10.99.0.", false},    {"", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isVirtualLanAddress(text), valid) << text;
    }
}

TEST(FieldRules, HexKeyIsExactly64HexCharacters) {
    std::string lower(64, 'a');
    std::string upper(64, 'F');
    std::string mixed = std::string(32, 'A') + std::string(32, '0');
    EXPECT_TRUE(isHexKey(lower));
    EXPECT_TRUE(isHexKey(upper));
    EXPECT_TRUE(isHexKey(mixed));
    EXPECT_FALSE(isHexKey(std::string(63, 'a')));
    EXPECT_FALSE(isHexKey(std::string(65, 'a')));
    // 32 + 1 + 31 is still 64 characters, so only the character check can refuse the newline.
    EXPECT_FALSE(isHexKey(std::string(32, 'a') + "\n" + std::string(31, 'a')));
    EXPECT_FALSE(isHexKey(std::string(63, 'a') + "g"));
    EXPECT_FALSE(isHexKey(""));
}

TEST(FieldRules, NumericEndpoint) {
    // Ports run from 1 to 65535 without sign or padding. IPv6 needs brackets, since in
    // "2001:db8::1:51820" the last group could be address or port. An accepted newline would start
    // a setting of its own in key=value lines.
    const std::pair<std::string, bool> cases[] = {
        {"203.0.113.7:51820", true},
        {"10.0.0.1:1", true},
        {"10.0.0.1:65535", true},
        {"[2001:db8::1]:51820", true},
        {"[::1]:80", true},
        {"[::ffff:192.0.2.1]:51820", true},
        {"10.0.0.1:0", false},
        {"10.0.0.1:65536", false},
        {"10.0.0.1:051820", false},
        {"10.0.0.1", false},
        {"10.0.0.1:", false},
        {"relay.example.com:51820", false},
        {"2001:db8::1:51820", false},
        {"[2001:db8::1]", false},
        {"[fe80::1%eth0]:51820", false},
        {"[10.0.0.1]:51820", false},
        {"10.0.0.1:51820\nlisten_port=1", false},
        {" 10.0.0.1:51820", false},
        {"10.0.0.1:+80", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isNumericEndpoint(text), valid) << text;
    }
}

TEST(FieldRules, DirectCandidatesAreAddressesAPeerCanBeReachedAt) {
    const std::pair<std::string, bool> cases[] = {
        {"203.0.113.7:51820", true},         {"192.168.1.20:51820", true},     {"10.2.0.2:51820", true},
        {"[2001:db8::2]:51820", true},       {"127.0.0.1:51820", false},       {"[::1]:51820", false},
        {"[::ffff:127.0.0.1]:51820", false}, {"0.0.0.0:51820", false},         {"[::]:51820", false},
        {"10.99.0.5:51820", false},          {"255.255.255.255:51820", false}, {"224.0.0.1:51820", false},
        {"239.255.255.250:1900", false},     {"240.0.0.1:51820", false},       {"169.254.1.1:51820", false},
        {"[ff02::1]:51820", false},          {"[fe80::1]:51820", false},       {"203.0.113.7:0", false},
        {"relay.example.com:51820", false},
    };
    for (const auto& [text, taken] : cases) {
        EXPECT_EQ(directCandidate(text).has_value(), taken) << text;
    }
}

TEST(FieldRules, PublicKeyIsPaddedStandardBase64Of32Bytes) {
    Bytes bytes(32, 0xfb);  // encodes with "+" and "/"
    std::string key = toBase64(bytes);
    auto decoded = decodePublicKey(key);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), bytes.begin()));

    std::string urlSafe = key;
    // Without "+" or "/" in the key this swap would change nothing, and the refusal below would
    // test nothing.
    for (char& c : urlSafe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    EXPECT_FALSE(decodePublicKey(urlSafe));
    // 32 bytes encode to 44 characters, the last one "=", so this cuts only the padding.
    EXPECT_FALSE(decodePublicKey(key.substr(0, 43)));
    // 31 and 33 bytes also encode to 44 characters, so the decoded size has to be checked, not
    // just the text length.
    EXPECT_FALSE(decodePublicKey(toBase64(Bytes(31, 1))));
    EXPECT_FALSE(decodePublicKey(toBase64(Bytes(33, 1))));
    EXPECT_FALSE(decodePublicKey(""));
}

TEST(FieldRules, RelayHelloHasItsShapeOnly) {
    const std::string key = toBase64(Bytes(32, 0xfb));
    const std::string good = "Quintarel_HELLO:AB12:CLIENTE:" + key + ":0123abcd";
    EXPECT_TRUE(isRelayHello(good));
    // 128 characters is the longest token accepted; the table below refuses 129.
    EXPECT_TRUE(isRelayHello("Quintarel_HELLO:ABCD:HOST:" + key + ":" + std::string(128, 'f')));
    const std::string bad[] = {
        "",
        "Quintarel_HELLO:AB12:CLIENTE:" + key,
        "Quintarel_HELLO:AB12:CLIENTE:" + key + ":",
        "Quintarel_HELLO:AB12:CLIENTE:" + key + ":to:ken",
        "Quintarel_HELLO::CLIENTE:" + key + ":token",
        "Quintarel_HELLO:ab12:CLIENTE:" + key + ":token",
        "Quintarel_HELLO:" + std::string(17, 'A') + ":HOST:" + key + ":token",
        "Quintarel_HELLO:AB12:GUEST:" + key + ":token",
        "Quintarel_HELLO:AB12:HOST:" + key.substr(1) + ":token",
        "Quintarel_HELLO:AB12:HOST:" + key + ":" + std::string(129, 'f'),
        "Quintarel_HELLO:AB12:HOST:" + key + ":tok en",
        "Quintarel_HELLO:AB12:HOST:" + key + ":tok\nen",
        "Quintarel_HELLO:AB12:HOST:" + key + ":tok\x7f",
        "Quintarel_HELLO:AB12:HOST:" + key + ":t\xc3\xa9",
        "quintarel_hello:AB12:HOST:" + key + ":token",
        " " + good,
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(isRelayHello(text)) << text;
        // The key extractor must refuse these by itself, without relying on a prior isRelayHello
        // call.
        EXPECT_FALSE(relayHelloPublicKey(text)) << text;
    }
    EXPECT_EQ(relayHelloPublicKey(good), decodePublicKey(key));
}

}  // namespace
}  // namespace quintarel::daemon
