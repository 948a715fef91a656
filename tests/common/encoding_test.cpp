#include "common/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel {
namespace {

TEST(Hex, EncodesLowercaseHighHalfFirst) {
    Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(toHex(bytes), "000fa5ff");
    EXPECT_EQ(toHex(Bytes{}), "");
}

TEST(Hex, DecodesOnlyWholeHexText) {
    struct Case {
        std::string text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"000fa5ff", Bytes{0x00, 0x0f, 0xa5, 0xff}},
        {"000FA5FF", Bytes{0x00, 0x0f, 0xa5, 0xff}},
        {"", Bytes{}},
        {"abc", std::nullopt},
        {"zz", std::nullopt},
        {"ab\ncd", std::nullopt},
        {"ab cd", std::nullopt},
        {"abcd ", std::nullopt},
        {"0xab", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.expected) << "input: " << c.text;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    for (std::size_t n = 0; n <= 34; ++n) {
        Bytes bytes = randomBytes(n);
        std::string text = toBase64(bytes);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(fromBase64(text), bytes) << text;
    }
}

TEST(Base64, RefusesAnythingButPaddedStandardAlphabet) {
    const std::string key = toBase64(Bytes(32, 0xfb));  // "+/+/..." characters are alphabet-specific
    ASSERT_EQ(key.size(), 44u);
    ASSERT_NE(key.find('+'), std::string::npos);

    std::string urlSafe = key;
    for (char& c : urlSafe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    const std::string cases[] = {
        urlSafe,
        key.substr(0, 43),        // padding left out
        key + "=",                // too much padding
        key + "\n",               // trailing line feed
        key.substr(0, 20) + " " + key.substr(20),
        "not base64!",
        key.substr(0, 12) + "\xc5\xae" + key.substr(14),  // bytes above 0x7f in place of two characters
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(fromBase64(text).has_value()) << "accepted: " << text;
    }
    EXPECT_EQ(fromBase64(key), Bytes(32, 0xfb));
}

TEST(RandomBytes, GivesTheCountAndDiffersBetweenDraws) {
    EXPECT_EQ(randomBytes(32).size(), 32u);
    EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(ConstantTimeEquals, ComparesLengthAndEveryByte) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ABC"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace quintarel
