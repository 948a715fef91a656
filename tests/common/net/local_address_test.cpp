#include "common/net/local_address.h"

#include <gtest/gtest.h>

namespace quintarel {
namespace {

TEST(LocalAddress, TakesPrivateIpv4AndGlobalIpv6Only) {
    struct Case {
        const char* text;
        bool taken;
    };
    const Case cases[] = {
        {"192.168.1.20:51820", true},
        {"10.2.0.2:51820", true},
        {"172.16.0.1:51820", true},
        {"172.31.255.254:51820", true},
        {"[2001:db8::5]:51820", true},
        {"[2a01:4f8::1]:1", true},
        {"[::ffff:192.168.1.20]:51820", true},
        {"10.99.0.3:51820", false},  // the room's own addresses
        {"10.99.1.3:51820", true},
        {"172.32.0.1:51820", false},   // public
        {"203.0.113.7:51820", false},  // public: the relay shows it already
        {"127.0.0.1:51820", false},
        {"169.254.1.1:51820", false},
        {"255.255.255.255:51820", false},
        {"224.0.0.251:51820", false},
        {"0.0.0.0:51820", false},
        {"192.168.1.20:0", false},
        {"[::1]:51820", false},
        {"[fe80::1]:51820", false},
        {"[fd00::1]:51820", false},
        {"[ff02::1]:51820", false},
        {"[::]:51820", false},
        {"192.168.1.20", false},
        {"vecino.local:51820", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localAddress(c.text).has_value(), c.taken) << c.text;
    }
}

}  // namespace
}  // namespace quintarel
