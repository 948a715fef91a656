// The "/routes" body: a peer on a direct path, one still searching and one without candidates.
#include "daemon/route_listing.h"
#include "common/encoding.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quintarel::daemon {
namespace {

using namespace std::chrono_literals;
using wireguard::PeerRoute;
using wireguard::RouteKind;

TEST(RouteListing, SaysWhichPathEachPeerIsOnWithItsFigures) {
    // Both clocks are fixed, so the times in the listing can be compared exactly.
    const Instant now = Instant{} + 5000s;
    const auto wall = std::chrono::system_clock::time_point{} + 1'700'000'100s;
    const Endpoint relay = *parseEndpoint("198.51.100.1:51820");
    const Endpoint home = *parseEndpoint("203.0.113.2:51820");

    wireguard::RouteReport report;
    report.now = now;
    report.nat = wireguard::NatMapping::Independent;
    PeerRoute direct{Key{}, relay, true, {}};
    direct.publicKey.fill(1);
    direct.figures.kind = RouteKind::Direct;
    direct.figures.direct = home;
    // Durations are given in microseconds and listed in milliseconds: 450us becomes 0.45 and
    // 81800us becomes 81.8.
    direct.figures.rtt = 450us;
    direct.figures.relayRtt = 81800us;
    direct.figures.changes = 1;
    // The listing shows wall time, so the age is taken off the wall clock: 1700000100 minus 100
    // seconds gives 1700000000.0.
    direct.figures.since = now - 100s;
    // After the endpoint come the reflexive flag, the proven flag and the round trip time, as the
    // expected JSON below shows.
    direct.figures.paths = {{home, false, true, 450us}};
    PeerRoute searching{Key{}, relay, true, {}};
    searching.publicKey.fill(2);
    searching.figures.kind = RouteKind::Searching;
    searching.figures.since = now - 1s;
    searching.figures.paths = {{home, true, false, std::nullopt}};
    // With the flag false and the figures left at their defaults, this peer must be listed on the
    // path "relay", without "since".
    PeerRoute plain{Key{}, relay, false, {}};
    plain.publicKey.fill(3);
    report.peers = {direct, searching, plain};

    auto listing = nlohmann::json::parse(routeListing(true, report, wall));
    EXPECT_EQ(listing["direct"], true);
    EXPECT_EQ(listing["nat"], "easy");
    ASSERT_EQ(listing["peers"].size(), 3u);
    // Both sides are parsed JSON, so key order and spacing do not count, but an additional or
    // absent key fails the test.
    EXPECT_EQ(listing["peers"][0], nlohmann::json::parse(R"({"public_key":")" + toBase64(direct.publicKey) + R"(",
        "path":"direct","endpoint":"203.0.113.2:51820","rtt_ms":0.45,"relay_rtt_ms":81.8,"path_changes":1,
        "since":1700000000.0,"candidates":[{"endpoint":"203.0.113.2:51820","proven":true,"reflexive":false,
        "rtt_ms":0.45}]})"));
    EXPECT_EQ(listing["peers"][1]["path"], "searching");
    // While the search goes on the relay's endpoint is shown, although another candidate is
    // already known.
    EXPECT_EQ(listing["peers"][1]["endpoint"], "198.51.100.1:51820");
    EXPECT_FALSE(listing["peers"][1].contains("rtt_ms"));
    EXPECT_EQ(listing["peers"][1]["candidates"][0]["reflexive"], true);
    EXPECT_EQ(listing["peers"][2]["path"], "relay");
    EXPECT_FALSE(listing["peers"][2].contains("since"));
    EXPECT_TRUE(listing["peers"][2]["candidates"].empty());
}

}  // namespace
}  // namespace quintarel::daemon
