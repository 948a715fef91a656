#include "common/net/endpoint.h"

#include <gtest/gtest.h>

namespace quintarel {
namespace {

TEST(Endpoint, ParsesAndFormatsAsTheUapiWritesThem) {
    struct Case {
        const char* text;
        const char* formatted;  // null: refused
    };
    const Case cases[] = {
        {"192.0.2.1:51820", "192.0.2.1:51820"},
        {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
        {"[2001:DB8:0::1]:1", "[2001:db8::1]:1"},
        {"[::ffff:192.0.2.7]:3478", "192.0.2.7:3478"},
        {"[::ffff:c000:207]:3478", "192.0.2.7:3478"},
        {"[::fffe:192.0.2.7]:3478", "[::fffe:c000:207]:3478"},
        {"192.0.2.1", nullptr},
        {"192.0.2.1:", nullptr},
        {"192.0.2.1:65536", nullptr},
        {"192.0.2.1:-1", nullptr},
        {"2001:db8::1:51820", nullptr},
        {"[192.0.2.1]:1", nullptr},
        {"[2001:db8::1]51820", nullptr},
        {"example.org:51820", nullptr},
        {"[fe80::1%eth0]:1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto endpoint = parseEndpoint(c.text);
        if (c.formatted) {
            ASSERT_TRUE(endpoint) << c.text;
            EXPECT_EQ(formatEndpoint(*endpoint), c.formatted);
        } else {
            EXPECT_FALSE(endpoint) << c.text;
        }
    }
}

TEST(IpAddress, MappingWrapsIpv4AndKeepsIpv6) {
    struct Case {
        const char* address;
        const char* mapped;
        const char* unmapped;
    };
    const Case cases[] = {
        {"192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
        {"::fffe:192.0.2.7", "::fffe:c000:207", "::fffe:c000:207"},
    };
    for (const Case& c : cases) {
        const IpAddress address = *parseIpAddress(c.address);
        EXPECT_EQ(formatIpAddress(v4Mapped(address)), c.mapped) << c.address;
        EXPECT_EQ(formatIpAddress(unmapped(address)), c.unmapped) << c.address;
    }
}

TEST(Port, IsTheWholeTextInDecimalUpTo65535) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"0", 0}, {"51820", 51820}, {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt},
        {"+1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"80a", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsePort(c.text), c.port) << c.text;
    }
}

}  // namespace
}  // namespace quintarel
