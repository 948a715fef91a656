#include "coordinator/source_quotas.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

using testing::FakeClock;

SourceQuotaLimits smallLimits() {
    SourceQuotaLimits limits;
    limits.roomCreations = {2, 60s};
    limits.joins = {3, 10s};
    limits.failedLookups = {1, 30s};
    limits.maxSources = 3;
    return limits;
}

TEST(SourceQuotas, EachKindHasItsBurstThenRefillsOneUnitAtATime) {
    FakeClock clock;
    SourceQuotas quotas(clock, smallLimits());
    const struct {
        QuotaKind kind;
        unsigned burst;
        std::chrono::seconds refill;
    } cases[] = {{QuotaKind::RoomCreation, 2, 60s}, {QuotaKind::Join, 3, 10s}, {QuotaKind::FailedLookup, 1, 30s}};
    for (const auto& c : cases) {
        for (unsigned i = 0; i < c.burst; ++i) {
            EXPECT_EQ(quotas.take("198.51.100.1", c.kind), 0s);
        }
        EXPECT_EQ(quotas.check("198.51.100.1", c.kind), c.refill);
        EXPECT_EQ(quotas.take("198.51.100.1", c.kind), c.refill) << "a refused take costs nothing";
        EXPECT_EQ(quotas.take("198.51.100.2", c.kind), 0s) << "another source has its own budget";
    }
    clock.advance(10s);
    EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::Join), 0s);
    EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::Join), 10s);
    EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::RoomCreation), 50s);
    clock.advance(50s);
    EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::RoomCreation), 0s);
    EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::RoomCreation), 60s);
    clock.advance(10min);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(quotas.take("198.51.100.1", QuotaKind::RoomCreation), 0s) << "a full bucket holds no more";
    }
    EXPECT_GT(quotas.take("198.51.100.1", QuotaKind::RoomCreation), 0s);
}

TEST(SourceQuotas, MemoryIsBoundedAndIdleSourcesAreForgotten) {
    FakeClock clock;
    SourceQuotas quotas(clock, smallLimits());
    quotas.take("192.0.2.1", QuotaKind::FailedLookup);
    for (int i = 2; i <= 9; ++i) {
        quotas.take("192.0.2." + std::to_string(i), QuotaKind::Join);
        EXPECT_LE(quotas.sourceCount(), 3u);
    }
    EXPECT_EQ(quotas.take("192.0.2.9", QuotaKind::Join), 0s);
    clock.advance(1h);
    quotas.check("192.0.2.50", QuotaKind::Join);
    EXPECT_EQ(quotas.sourceCount(), 1u) << "sources whose budgets are full again are dropped";
}

TEST(SourceQuotas, AnIpv6HostCountsByItsSlash64) {
    EXPECT_EQ(sourceKey("203.0.113.9"), "203.0.113.9");
    EXPECT_EQ(sourceKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(sourceKey("2001:db8:1:2:bbbb::7"), sourceKey("2001:db8:1:2:aaaa::1"));
    EXPECT_EQ(sourceKey("::ffff:203.0.113.9"), "203.0.113.9");
}

}  // namespace
}  // namespace quintarel::coordinator
