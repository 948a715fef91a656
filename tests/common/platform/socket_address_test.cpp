#include "common/platform/socket_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace quintarel {
namespace {

// A socket address as the system's own conversion writes it.
sockaddr_storage systemAddress(const char* text, std::uint16_t port) {
    sockaddr_storage storage{};
    if (std::string_view(text).find(':') == std::string_view::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, text, &v4->sin_addr);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text, &v6->sin6_addr);
    }
    return storage;
}

TEST(SocketAddress, EndpointsGoBothWaysAsTheSystemWritesThem) {
    struct Case {
        const char* address;
        std::uint16_t port;
        int size;
    };
    const Case cases[] = {
        {"192.0.2.7", 51820, sizeof(sockaddr_in)},
        {"2001:db8::1", 1, sizeof(sockaddr_in6)},
        {"::ffff:192.0.2.7", 65535, sizeof(sockaddr_in6)},
        {"0.0.0.0", 0, sizeof(sockaddr_in)},
    };
    for (const Case& c : cases) {
        const sockaddr_storage expected = systemAddress(c.address, c.port);
        const Endpoint endpoint = endpointOf(expected);
        EXPECT_EQ(formatIpAddress(endpoint.address), c.address);
        EXPECT_EQ(endpoint.port, c.port);
        sockaddr_storage written{};
        ASSERT_EQ(socketAddressOf(endpoint, written), c.size) << c.address;
        EXPECT_EQ(std::memcmp(&written, &expected, static_cast<std::size_t>(c.size)), 0) << c.address;
    }
}

TEST(SocketAddress, NumericTextKeepsTheFamilyAndOtherFamiliesHaveNone) {
    const sockaddr_storage mapped = systemAddress("::ffff:192.0.2.7", 1);
    EXPECT_EQ(numericAddress(reinterpret_cast<const sockaddr*>(&mapped)), "::ffff:192.0.2.7");
    sockaddr_storage other{};
    other.ss_family = AF_UNSPEC;
    EXPECT_EQ(numericAddress(reinterpret_cast<const sockaddr*>(&other)), "");
    EXPECT_EQ(addressBlock(reinterpret_cast<const sockaddr*>(&other)), "");
    EXPECT_EQ(numericAddress(nullptr), "");
}

// Connections are counted by address block: one IPv4 address, or one IPv6 /64.
TEST(SocketAddress, BlockIsTheIpv4AddressOrTheIpv6Slash64) {
    const auto block = [](const char* text) {
        const sockaddr_storage storage = systemAddress(text, 0);
        return addressBlock(reinterpret_cast<const sockaddr*>(&storage));
    };
    EXPECT_EQ(block("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(block("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(block("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(block("2001:db8:1:2:bbbb:cccc:dddd:eeee"), "2001:db8:1:2::/64");
    EXPECT_NE(block("2001:db8:1:3::1"), block("2001:db8:1:2::1"));
}

}  // namespace
}  // namespace quintarel
