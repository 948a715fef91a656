#include "daemon/wireguard/address.h"
#include "daemon/wireguard/allowed_ips.h"
#include "daemon/wireguard/peer.h"

#include <gtest/gtest.h>

namespace quintarel::wireguard {
namespace {

TEST(Address, PrefixesNeedALengthAndDropHostBits) {
    struct Case {
        const char* text;
        const char* formatted;
    };
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},     {"10.1.2.3/32", "10.1.2.3/32"}, {"10.1.2.3/0", "0.0.0.0/0"},
        {"10.1.2.255/27", "10.1.2.224/27"}, {"2001:db8::ff/64", "2001:db8::/64"}, {"::/0", "::/0"},
        {"10.0.0.1", nullptr},           {"10.0.0.1/33", nullptr},        {"::1/129", nullptr},
        {"10.0.0.1/", nullptr},          {"10.0.0.1/x", nullptr},         {"/8", nullptr},
    };
    for (const auto& c : cases) {
        auto prefix = parsePrefix(c.text);
        if (c.formatted) {
            ASSERT_TRUE(prefix) << c.text;
            EXPECT_EQ(formatPrefix(*prefix), c.formatted);
        } else {
            EXPECT_FALSE(prefix) << c.text;
        }
    }
}

TEST(AllowedIps, LongestPrefixWinsAndEachPrefixHasOneOwner) {
    Key k1{};
    Key k2{};
    k2[0] = 2;
    Key k3{};
    k3[0] = 3;
    Peer a(k1);
    Peer b(k2);
    Peer c(k3);
    AllowedIps table;
    table.insert(*parsePrefix("10.0.0.0/8"), &a);
    table.insert(*parsePrefix("10.1.0.0/16"), &b);
    table.insert(*parsePrefix("10.1.2.3/32"), &c);
    table.insert(*parsePrefix("2001:db8::/32"), &a);
    table.insert(*parsePrefix("2001:db8:1::/48"), &b);

    auto at = [&](const char* address) { return table.lookup(*parseIpAddress(address)); };
    EXPECT_EQ(at("10.9.9.9"), &a);
    EXPECT_EQ(at("10.1.9.9"), &b);
    EXPECT_EQ(at("10.1.2.3"), &c);
    EXPECT_EQ(at("11.0.0.1"), nullptr);
    EXPECT_EQ(at("2001:db8:1::5"), &b);
    EXPECT_EQ(at("2001:db8:2::5"), &a);
    EXPECT_EQ(at("::ffff:10.1.2.3"), nullptr) << "families stay apart";

    table.insert(*parsePrefix("10.1.0.0/16"), &c);
    EXPECT_EQ(at("10.1.9.9"), &c) << "taken over";
    EXPECT_TRUE(table.prefixesOf(&b).size() == 1);

    table.removePeer(&c);
    EXPECT_EQ(at("10.1.2.3"), &a);
    EXPECT_TRUE(table.prefixesOf(&c).empty());
}

TEST(Address, PacketAddressesComeFromWholeHeaders) {
    std::vector<std::uint8_t> v4(28, 0);
    v4[0] = 0x45;
    v4[3] = 24;  // total length shorter than the buffer: the rest is padding
    v4[12] = 10, v4[15] = 1, v4[16] = 10, v4[19] = 2;
    auto read = readPacketAddresses(v4);
    ASSERT_TRUE(read);
    EXPECT_EQ(formatIpAddress(read->source), "10.0.0.1");
    EXPECT_EQ(formatIpAddress(read->destination), "10.0.0.2");
    EXPECT_EQ(read->length, 24u);
    v4[3] = 29;
    EXPECT_FALSE(readPacketAddresses(v4)) << "claims more than there is";

    std::vector<std::uint8_t> v6(48, 0);
    v6[0] = 0x60;
    v6[5] = 8;
    v6[23] = 1;
    v6[39] = 2;
    read = readPacketAddresses(v6);
    ASSERT_TRUE(read);
    EXPECT_EQ(formatIpAddress(read->source), "::1");
    EXPECT_EQ(read->length, 48u);
    EXPECT_FALSE(readPacketAddresses(std::span(v6).first(39)));
    EXPECT_FALSE(readPacketAddresses(std::vector<std::uint8_t>(40, 0x50)));
}

}  // namespace
}  // namespace quintarel::wireguard
