#include "gui/servers/relay_endpoint.h"

#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

using testing::FakeResolver;

using Addresses = std::vector<std::string>;

TEST(ObtenerRelayIP, ResolvedNames) {
    struct Case {
        std::string name;
        Result<Addresses> answer;
        std::string endpoint;
        std::string log;
    };
    const Case cases[] = {
        {"IPv6 then IPv4 picks the IPv4", Addresses{"2001:db8::1", "198.51.100.7", "198.51.100.8"},
         "198.51.100.7:51820", "[RELAY] Resuelto api.example.net -> 198.51.100.7:51820"},
        {"IPv4-mapped counts as IPv4", Addresses{"2001:db8::1", "::ffff:203.0.113.9"}, "203.0.113.9:51820",
         "[RELAY] Resuelto api.example.net -> 203.0.113.9:51820"},
        {"only IPv6 takes the first, bracketed", Addresses{"2001:db8::2", "2001:db8::3"}, "[2001:db8::2]:51820",
         "[RELAY] Resuelto api.example.net -> [2001:db8::2]:51820"},
        {"no address falls back to the name", Addresses{}, "api.example.net:51820",
         "[WARN] No se pudo resolver api.example.net, usando como fallback"},
        {"failed lookup falls back to the name", fail("no such host"), "api.example.net:51820",
         "[WARN] No se pudo resolver api.example.net, usando como fallback"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        FakeResolver resolver;  // a failed lookup: a name it was given no answer for
        if (c.answer) {
            resolver.answer("api.example.net", *c.answer);
        }
        EXPECT_EQ(obtenerRelayIP("https://api.example.net", resolver), c.endpoint) << c.name;
        EXPECT_EQ(resolver.asked(), Addresses{"api.example.net"}) << c.name;
        ASSERT_EQ(logs.lines().size(), 1u) << c.name;
        EXPECT_TRUE(logs.contains(c.log)) << c.name << ": " << logs.text();
    }
}

TEST(ObtenerRelayIP, AddressLiteralsNeedNoLookup) {
    struct Case {
        std::string base;
        std::string endpoint;
    };
    const Case cases[] = {
        {"http://192.0.2.10:8000", "192.0.2.10:51820"},
        {"https://192.0.2.11", "192.0.2.11:51820"},
        {"http://[2001:db8::5]:8000", "[2001:db8::5]:51820"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        FakeResolver resolver;
        resolver.answer(urlHostName(c.base), Addresses{"198.51.100.1"});
        EXPECT_EQ(obtenerRelayIP(c.base, resolver), c.endpoint) << c.base;
        EXPECT_TRUE(resolver.asked().empty()) << c.base;
        EXPECT_TRUE(logs.lines().empty()) << logs.text();
    }
}

TEST(ObtenerRelayIP, PortOfTheBaseUrlIsNotTheRelayPort) {
    testing::LogCapture logs;
    FakeResolver resolver;
    resolver.answer("api.example.net", Addresses{"198.51.100.7"});
    EXPECT_EQ(obtenerRelayIP("https://api.example.net:8443", resolver), "198.51.100.7:51820");
    EXPECT_EQ(resolver.asked(), Addresses{"api.example.net"});
}

TEST(SystemResolver, ResolvesLoopbackLiteralAndFailsOnInvalidName) {
    auto resolver = makeSystemResolver();
    auto loopback = resolver->lookup("127.0.0.1");
    ASSERT_TRUE(loopback.has_value()) << loopback.error();
    EXPECT_EQ(*loopback, Addresses{"127.0.0.1"});
    EXPECT_FALSE(resolver->lookup("no-such-host.invalid").has_value());
}

TEST(IsPlaceableRelay, OnlyARemoteNumericEndpoint) {
    struct Case {
        std::string placed;
        std::string derived;
        bool placeable;
    };
    const Case cases[] = {
        {"198.51.100.7:51820", "203.0.113.9:51820", true},
        {"[2001:db8::7]:51999", "203.0.113.9:51820", true},
        {"10.0.0.12:51820", "10.0.0.11:51820", true},
        {"127.0.0.2:51999", "127.0.0.1:51820", true},
        {"127.0.0.1:631", "203.0.113.9:51820", false},
        {"[::1]:51820", "203.0.113.9:51820", false},
        {"[::ffff:127.0.0.1]:51820", "203.0.113.9:51820", false},
        {"0.0.0.0:51820", "203.0.113.9:51820", false},
        {"[::]:51820", "203.0.113.9:51820", false},
        {"255.255.255.255:51820", "203.0.113.9:51820", false},
        {"239.255.255.250:1900", "203.0.113.9:51820", false},
        {"[ff02::1]:51820", "203.0.113.9:51820", false},
        {"169.254.1.1:51820", "203.0.113.9:51820", false},
        {"[fe80::1]:51820", "203.0.113.9:51820", false},
        {"10.99.0.1:51820", "203.0.113.9:51820", false},
        {"198.51.100.7:0", "203.0.113.9:51820", false},
        {"relay.example:51820", "203.0.113.9:51820", false},
        {"198.51.100.7", "203.0.113.9:51820", false},
        {" 198.51.100.7:51820", "203.0.113.9:51820", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isPlaceableRelay(c.placed, c.derived), c.placeable) << c.placed << " beside " << c.derived;
    }
}

}  // namespace
}  // namespace quintarel::gui
