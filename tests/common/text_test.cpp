#include "common/text.h"

#include <gtest/gtest.h>

namespace quintarel {
namespace {

TEST(Trimmed, RemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{" \t\r\n\v\f", ""},
             Case{"abc", "abc"},
             Case{"  a b\tc \n", "a b\tc"},
             Case{"token\n", "token"},
         }) {
        EXPECT_EQ(trimmed(c.input), c.expected) << "input: \"" << c.input << "\"";
    }
}

TEST(EscapedForLog, KeepsPrintableAsciiAndEscapesTheRest) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"10.99.0.5 abc=+/", "10.99.0.5 abc=+/"},
        {"x\n2026-01-01 [INFO] forged", "x\\x0a2026-01-01 [INFO] forged"},
        {"\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
        {"a\\b", "a\\x5cb"},
        {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
        {std::string_view("\0z", 2), "\\x00z"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(escapedForLog(input), expected) << input;
    }
}

}  // namespace
}  // namespace quintarel
