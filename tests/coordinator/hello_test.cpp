#include "coordinator/hello.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::coordinator {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Hello, ReadsWhatTheSessionClientSends) {
    const Hello sent{"AB12", "CLIENTE", std::string(43, 'k') + "=", "0123abcd"};
    const std::string text = formatHello(sent);
    EXPECT_EQ(text, "Quintarel_HELLO:AB12:CLIENTE:" + sent.pubkey + ":0123abcd");
    EXPECT_EQ(text.size(), 74u + sent.udpToken.size());
    ASSERT_TRUE(looksLikeHello(bytesOf(text)));
    const auto read = parseHello(bytesOf(text));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, "AB12");
    EXPECT_EQ(read->role, "CLIENTE");
    EXPECT_EQ(read->pubkey, sent.pubkey);
    EXPECT_EQ(read->udpToken, "0123abcd");
}

TEST(Hello, RefusesOtherShapes) {
    const char* cases[] = {
        "Quintarel_HELLO:",
        "Quintarel_HELLO:AB12:HOST:key",
        "Quintarel_HELLO:AB12:HOST:key:token:extra",
        "Quintarel_HELLO:AB12::key:token",
        "Quintarel_HELLO:AB12:HOST:key:",
        "Quintarel_HELLO::HOST:key:token",
        "quintarel_hello:AB12:HOST:key:token",
        "HELLO:AB12:HOST:key:token",
    };
    for (const std::string text : cases) {
        EXPECT_FALSE(parseHello(bytesOf(text))) << text;
    }
}

}  // namespace
}  // namespace quintarel::coordinator
