// The query decoders: percent escapes, '+' and the split into pairs.
#include "common/http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quintarel::http {
namespace {

TEST(HttpQuery, PercentEscapesAreDecodedAndMalformedOnesKept) {
    struct Case {
        std::string text;
        bool plusIsSpace;
        std::string decoded;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"%41%62", true, "Ab"},
        {"%4a%4A", false, "JJ"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%2B", true, "+"},
        {"%00x", true, std::string("\0x", 2)},
        {"%ff", true, "\xff"},
        {"%%41", true, "%A"},
        {"%zz", true, "%zz"},
        {"%g1", true, "%g1"},
        {"%2", false, "%2"},
        {"a+b%2", false, "a+b%2"},
        {"100%", true, "100%"},
        {"%", true, "%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percentDecode(c.text, c.plusIsSpace), c.decoded);
    }
}

TEST(HttpQuery, PairsAreDecodedInOrder) {
    struct Case {
        std::string query;
        std::vector<QueryPair> pairs;
    };
    const Case cases[] = {
        {"", {}},
        {"&&", {}},
        {"flag", {{"flag", ""}}},
        {"a=", {{"a", ""}}},
        {"=b", {{"", "b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"k%3D=v%26&x", {{"k=", "v&"}, {"x", ""}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"pubkey=a%2Bb%2F%3D&x=1+2&&flag&pubkey=second&bad=%zz",
         {{"pubkey", "a+b/="}, {"x", "1 2"}, {"flag", ""}, {"pubkey", "second"}, {"bad", "%zz"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(parseQuery(c.query), c.pairs);
    }
}

TEST(HttpQuery, AValueIsTheFirstOfItsName) {
    const auto pairs = parseQuery("pubkey=a%2Bb%2F%3D&flag&pubkey=second");
    EXPECT_EQ(queryValue(pairs, "pubkey"), "a+b/=");
    EXPECT_EQ(queryValue(pairs, "flag"), "");
    EXPECT_EQ(queryValue(pairs, "missing"), std::nullopt);
    EXPECT_EQ(queryValue(pairs, "PUBKEY"), std::nullopt) << "names keep their case";
}

}  // namespace
}  // namespace quintarel::http
