// The probes' inner format: what goes out comes back, padding included, and no probe reads as an IP
// packet nor any IP packet as a probe.
#include "daemon/wireguard/probe.h"
#include "daemon/wireguard/address.h"

#include <gtest/gtest.h>

namespace quintarel::wireguard {
namespace {

TEST(Probe, RoundTripsWithTheTransportPaddingAndIsNeverAnIpPacket) {
    std::vector<Endpoint> two{*parseEndpoint("203.0.113.2:51820"), *parseEndpoint("[2001:db8::5]:4000")};
    for (const Probe& probe : {Probe{ProbeKind::Ping, 0x0102030405060708, {}}, Probe{ProbeKind::Pong, 9, {two[1]}},
                               Probe{ProbeKind::CallMe, 10, two}, Probe{ProbeKind::CallMe, 11, {}}}) {
        auto bytes = encodeProbe(probe);
        EXPECT_FALSE(readPacketAddresses(bytes));
        // An IP packet carries its version, 4 or 6, in the top four bits of its first byte, so a
        // probe must hold another value there.
        EXPECT_NE(bytes[0] >> 4, 4);
        EXPECT_NE(bytes[0] >> 4, 6);
        // Rounds the length up to a multiple of 16 with zeros, as transport padding does: 10 bytes
        // become 16, and 16 stay 16. The decoder must stop at these zeros and not read them as
        // further addresses.
        bytes.resize((bytes.size() + 15) / 16 * 16, 0);
        auto read = decodeProbe(bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->kind, probe.kind);
        EXPECT_EQ(read->transaction, probe.transaction);
        EXPECT_EQ(read->addresses, probe.addresses);
    }
}

TEST(Probe, RefusesWhatIsNotOne) {
    auto pong = encodeProbe(Probe{ProbeKind::Pong, 1, {*parseEndpoint("192.0.2.1:1")}});
    std::vector<std::vector<std::uint8_t>> bad{
        {},
        {0x45, 0, 0, 20},
        std::vector<std::uint8_t>(pong.begin(), pong.end() - 1),
        {kProbeMarker, 7, 0, 0, 0, 0, 0, 0, 0, 1},
        {kProbeMarker, 3, 0, 0, 0, 0, 0, 0, 0, 1, 9},
    };
    // Index 10 comes after the marker, the kind and eight transaction bytes, so only the start of
    // the first address changes and the rest stays a valid pong.
    auto badFamily = pong;
    badFamily[10] = 5;
    bad.push_back(badFamily);
    for (const auto& bytes : bad) {
        EXPECT_FALSE(decodeProbe(bytes));
    }
}

}  // namespace
}  // namespace quintarel::wireguard
