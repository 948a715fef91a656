/*
 * Feeds raw JSON texts to the three request parsers and checks the optional each returns: a struct
 * of fields when the body fits, nothing when it does not. The cases pin down the line between the
 * two: absent keys, null values and unknown keys are tolerated, while a known key holding a value
 * of another type rejects the whole body. No server is involved and no state is shared between the
 * tests.
 */
#include "daemon/request_bodies.h"

#include <gtest/gtest.h>

namespace quintarel::daemon {
namespace {

TEST(RequestBodies, ReadsTheFieldsByTheirKeys) {
    auto up = parseUpReq(R"({"virtual_ip":"10.99.0.2","private_key":"ab","extra":{"x":[1,2]}})");
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->VirtualIP, "10.99.0.2");
    EXPECT_EQ(up->PrivateKey, "ab");
    EXPECT_EQ(up->Relay, "");

    up = parseUpReq(R"({"virtual_ip":"10.99.0.2","private_key":"ab","relay":"198.51.100.7:3478","hello":"h"})");
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->Relay, "198.51.100.7:3478");
    EXPECT_EQ(up->Hello, "h");

    auto peer = parsePeerReq(R"({"public_key":"k","endpoint":"1.2.3.4:5","virtual_ip":"10.99.0.3"})");
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->PublicKey, "k");
    EXPECT_EQ(peer->Endpoint, "1.2.3.4:5");
    EXPECT_EQ(peer->VirtualIP, "10.99.0.3");

    // parsePeerReq refuses this same numeric endpoint further down; for a removal the key is
    // unknown, so its type does not matter.
    auto removal = parseRemovePeerReq(R"({"public_key":"k","endpoint":51820})");
    ASSERT_TRUE(removal.has_value()) << "its one key is read, the others ignored";
    EXPECT_EQ(removal->PublicKey, "k");
}

TEST(RequestBodies, MissingOrNullLeavesTheFieldEmpty) {
    // Keys are matched exactly: "Virtual_IP" differs only in case and must not fill VirtualIP. A
    // bare null counts as an empty object, with or without spaces around it.
    for (const char* body : {"null", "{}", R"({"virtual_ip":null})", R"({"Virtual_IP":"10.99.0.2"})", " null "}) {
        auto up = parseUpReq(body);
        ASSERT_TRUE(up.has_value()) << body;
        EXPECT_EQ(up->VirtualIP, "") << body;
        EXPECT_EQ(up->PrivateKey, "") << body;
    }
}

TEST(RequestBodies, OnlyTheFirstValueIsRead) {
    // What follows the first closing brace is not valid JSON, so the parser has to stop there
    // instead of demanding the end of the input.
    auto up = parseUpReq(R"({"virtual_ip":"10.99.0.2"} trailing {"virtual_ip":"x")");
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->VirtualIP, "10.99.0.2");
}

TEST(RequestBodies, CandidatesAreAnOptionalListOfTexts) {
    EXPECT_TRUE(parsePeerReq(R"({"public_key":"k"})")->Candidates.empty());
    EXPECT_TRUE(parsePeerReq(R"({"candidates":null})")->Candidates.empty());
    EXPECT_EQ(parsePeerReq(R"({"candidates":["1.2.3.4:5","[2001:db8::1]:6"]})")->Candidates,
              (std::vector<std::string>{"1.2.3.4:5", "[2001:db8::1]:6"}));
}

TEST(RequestBodies, RefusesBodiesOfAnotherShape) {
    // The object without its closing brace is here because a value that was already read must not
    // save an unfinished body.
    const char* invalid[] = {
        "",
        "   ",
        R"({"virtual_ip":5})",
        R"({"virtual_ip":true})",
        R"({"private_key":{"a":1}})",
        R"({"private_key":["a"]})",
        R"({"virtual_ip":"10.99.0.2")",
        R"(["10.99.0.2"])",
        R"("10.99.0.2")",
        "5",
        "nul",
    };
    for (const char* body : invalid) {
        EXPECT_FALSE(parseUpReq(body).has_value()) << body;
    }
    EXPECT_FALSE(parsePeerReq(R"({"endpoint":51820})").has_value());
    EXPECT_FALSE(parsePeerReq(R"({"candidates":"1.2.3.4:5"})").has_value());
    // Null may replace the whole list, as tested above, but not one of its elements.
    EXPECT_FALSE(parsePeerReq(R"({"candidates":["1.2.3.4:5",null]})").has_value());
    EXPECT_FALSE(parseRemovePeerReq(R"({"public_key":["k"]})").has_value());
}

}  // namespace
}  // namespace quintarel::daemon
