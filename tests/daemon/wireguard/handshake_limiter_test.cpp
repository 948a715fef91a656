// The token buckets for handshake initiations: per source its rate, its burst, sources kept apart and
// its memory bound; the relay's, and those of the peers behind it.
#include "daemon/wireguard/handshake_limiter.h"

#include <gtest/gtest.h>

#include <optional>

namespace quintarel::wireguard {
namespace {

using namespace std::chrono_literals;

IpAddress address(const char* text) {
    return *parseIpAddress(text);
}

std::size_t allowedOf(HandshakeLimiter& limiter, const char* source, Instant& now, std::chrono::milliseconds step,
                      int attempts) {
    std::size_t allowed = 0;
    for (int i = 0; i < attempts; ++i) {
        allowed += limiter.allow(address(source), now) ? 1 : 0;
        now += step;
    }
    return allowed;
}

TEST(HandshakeLimiter, BurstThenTwentyASecondPerSource) {
    HandshakeLimiter limiter;
    Instant now = Instant{} + 1000s;
    EXPECT_EQ(allowedOf(limiter, "192.0.2.1", now, 0ms, 50), 5u) << "a burst of five at once";
    EXPECT_TRUE(limiter.allow(address("192.0.2.2"), now)) << "another source has its own bucket";
    now += 1s;
    // A flood at 200 a second for a second gets the refilled burst through, then twenty a second.
    EXPECT_EQ(allowedOf(limiter, "192.0.2.1", now, 5ms, 201), 5u + 20u);
    now += 10s;
    EXPECT_EQ(allowedOf(limiter, "192.0.2.1", now, 50ms, 40), 40u) << "twenty a second always pass";
}

// The relay forwards a whole room's initiations from one address: a full room's budget there, and a
// bucket of the sources' size for each peer whose initiation proved it.
TEST(HandshakeLimiter, TheRelayHasARoomsBudgetAndEachPeerThroughItASourcesOne) {
    HandshakeLimiter limiter;
    Instant now = Instant{} + 1000s;
    auto relayed = [&](int attempts) {
        std::size_t allowed = 0;
        for (int i = 0; i < attempts; ++i) {
            allowed += limiter.allowRelayed(now) ? 1 : 0;
        }
        return allowed;
    };
    EXPECT_EQ(relayed(3000), 2040u) << "a full room's burst";
    now += 1s;
    EXPECT_EQ(relayed(3000), 1544u);
    EXPECT_TRUE(limiter.allow(address("192.0.2.1"), now)) << "the sources' buckets are apart";
    std::optional<TokenBucket> peer;
    std::optional<TokenBucket> other;
    std::size_t allowed = 0;
    for (int i = 0; i < 50; ++i) {
        allowed += limiter.allowPeer(peer, now) ? 1 : 0;
    }
    EXPECT_EQ(allowed, 5u);
    EXPECT_TRUE(limiter.allowPeer(other, now)) << "each peer has its own";
}

TEST(HandshakeLimiter, Ipv6SourcesCountPerSlash64) {
    HandshakeLimiter limiter;
    Instant now = Instant{} + 1000s;
    EXPECT_EQ(allowedOf(limiter, "2001:db8::1", now, 0ms, 5), 5u);
    EXPECT_FALSE(limiter.allow(address("2001:db8::ffff:2"), now)) << "same /64";
    EXPECT_TRUE(limiter.allow(address("2001:db8:0:1::1"), now)) << "another /64";
}

TEST(HandshakeLimiter, MemoryIsBoundedAndIdleSourcesMakeRoom) {
    HandshakeLimiter limiter(HandshakeLimiter::Options{20, 5, 3});
    Instant now = Instant{} + 1000s;
    for (const char* source : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        EXPECT_TRUE(limiter.allow(address(source), now));
    }
    EXPECT_FALSE(limiter.allow(address("192.0.2.4"), now)) << "table full of busy sources";
    EXPECT_EQ(limiter.sources(), 3u);
    now += 2s;
    EXPECT_TRUE(limiter.allow(address("192.0.2.4"), now)) << "idle sources are dropped";
    EXPECT_LE(limiter.sources(), 3u);
}

}  // namespace
}  // namespace quintarel::wireguard
