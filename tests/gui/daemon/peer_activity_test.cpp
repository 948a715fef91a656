/*
 * Feeds readPeerActivity listings of key=value lines and checks the map it returns, keyed by each
 * peer's public key in Base64 although the listing gives it in hex. A public_key line opens a
 * peer, and the lines after it belong to that peer until the next one.
 */
#include "gui/daemon/peer_activity.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::gui {
namespace {

// Keys in the listing's hex and in the service's Base64: 32 bytes of 0x44, and 31 zero bytes then 1.
const std::string kHexA(64, '4');
constexpr std::string_view kBase64A = "REREREREREREREREREREREREREREREREREREREREREQ=";
// The last two bytes, 00 01, are the bits 000000 000000 000100 once padded, which gives the "AAE="
// that ends the Base64 form.
const std::string kHexB = std::string(62, '0') + "01";
constexpr std::string_view kBase64B = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";

TEST(PeerActivity, ReadsEachPeerOfTheListing) {
    struct Case {
        std::string name;
        std::string listing;
        std::unordered_map<std::string, std::int64_t> handshakes;  // Base64 key -> last handshake
    };
    // A peer without a handshake line, or with one such as "7x", is still listed, with 0. A peer
    // with a bad key is dropped together with its lines: in the "abcd" row its 7 must not end up
    // on the peer that follows.
    const Case cases[] = {
        {"device only", "listen_port=51820\nfwmark=0\n\n", {}},
        {"two peers",
         "listen_port=51820\npublic_key=" + kHexA + "\nendpoint=1.2.3.4:5\nlast_handshake_time_sec=1700000000\n"
             "last_handshake_time_nsec=5\nrx_bytes=10\npublic_key=" + kHexB + "\nrx_bytes=0\n\n",
         {{std::string(kBase64A), 1700000000}, {std::string(kBase64B), 0}}},
        {"no final newline", "public_key=" + kHexA + "\nlast_handshake_time_sec=7", {{std::string(kBase64A), 7}}},
        {"a handshake time that does not read stays none",
         "public_key=" + kHexA + "\nlast_handshake_time_sec=7x\n", {{std::string(kBase64A), 0}}},
        {"lines of a peer whose key is not 32 bytes of hex are left out",
         "public_key=abcd\nlast_handshake_time_sec=7\npublic_key=" + kHexA + "\n", {{std::string(kBase64A), 0}}},
        {"lines before the first peer belong to the device", "last_handshake_time_sec=7\nnoequals\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peers = readPeerActivity(c.listing);
        // Only the handshake times are copied out, so that the result can be compared as a whole
        // map; a missing or extra peer then fails as well.
        std::unordered_map<std::string, std::int64_t> handshakes;
        for (const auto& [key, activity] : peers) {
            handshakes[key] = activity.lastHandshakeSec;
        }
        EXPECT_EQ(handshakes, c.handshakes);
    }
}

// The value stays in microseconds, so 23400 is 23.4 ms. A negative number is treated as no
// measurement, yet its peer remains in the map.
TEST(PeerActivity, ReadsTheRoundTripOfAPeerThatHasOne) {
    const auto peers = readPeerActivity("public_key=" + kHexA + "\nround_trip_usec=23400\npublic_key=" + kHexB +
                                        "\nround_trip_usec=-3\n");
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers.at(std::string(kBase64A)).roundTripUsec, 23400);
    EXPECT_FALSE(peers.at(std::string(kBase64B)).roundTripUsec);
}

}  // namespace
}  // namespace quintarel::gui
