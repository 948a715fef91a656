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

}  // namespace
}  // namespace quintarel
