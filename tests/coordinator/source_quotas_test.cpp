#include "coordinator/source_quotas.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quintarel::coordinator {
namespace {

using testing::FakeClock;

SourceQuotaLimits smallLimits() {
    SourceQuotaLimits limits;
    limits.roomCreations = {60s, 2};
    limits.joins = {10s, 3};
    limits.failedLookups = {30s, 1};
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

TEST(SourceQuotas, AnIpv6HostCountsByItsSlash64AndItsLookupsByItsSlash48) {
    const struct {
        const char* address;
        const char* source;
        const char* lookups;
    } cases[] = {
        {"203.0.113.9", "203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:2:bbbb::7", "2001:db8:1:2::/64", "2001:db8:1::/48"},
        {"2001:db8:1:ffff::7", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sourceKey(c.address), c.source) << c.address;
        EXPECT_EQ(lookupSourceKey(c.address), c.lookups) << c.address;
    }
}

std::string hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Failed look-ups as the API counts them: a check before the room is looked up, a take on a miss.
int misses(SourceQuotas& quotas, const std::string& source, int attempts, const std::string& block = {}) {
    const std::string& counted = block.empty() ? source : block;
    int answered = 0;
    for (int i = 0; i < attempts; ++i) {
        if (quotas.checkLookup(source, counted) == 0s) {
            quotas.takeLookup(source, counted);
            ++answered;
        }
    }
    return answered;
}

// Misses from the address given, counted as the API counts them.
int missesFrom(SourceQuotas& quotas, const std::string& address, int attempts) {
    return misses(quotas, sourceKey(address), attempts, lookupSourceKey(address));
}

SourceQuotaLimits withoutServiceBudget() {
    SourceQuotaLimits limits;
    limits.failedLookupsInAll = {1s, 1e9};
    return limits;
}

TEST(SourceQuotas, TheSlash64sOfOneSlash48TogetherStopAtTheBoundOfTheSlash48) {
    FakeClock clock;
    SourceQuotas quotas(clock, withoutServiceBudget());
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        answered += missesFrom(quotas, "2001:db8:77:" + hex(i) + "::1", 3);
    }
    EXPECT_EQ(answered, 960);
    clock.advance(1250ms);
    EXPECT_EQ(missesFrom(quotas, "2001:db8:77:ffff::1", 3), 1) << "then one per 1.25 s for the whole /48";
}

TEST(SourceQuotas, OneSlash64WalkingLeavesItsSlash48NeighboursTheirBudget) {
    FakeClock clock;
    SourceQuotas quotas(clock, withoutServiceBudget());
    EXPECT_EQ(missesFrom(quotas, "2001:db8:1:ffff::66", 100), 60) << "a /64 has 60 at once";
    for (int t = 0; t < 60; ++t) {
        clock.advance(10s);
        EXPECT_EQ(missesFrom(quotas, "2001:db8:1:ffff::66", 5), t % 2) << "then one per 20 s";
        EXPECT_EQ(quotas.checkLookup(sourceKey("2001:db8:1:1::10"), lookupSourceKey("2001:db8:1:1::10")), 0s);
    }
    EXPECT_EQ(missesFrom(quotas, "2001:db8:1:1::10", 100), 60) << "the neighbour's own 60 are all there";
}

// Sources walking the codes share the service's budget of misses, however many there are; one that
// missed at most once within its refill is still answered, so that members reading their rooms never
// wait on a walk.
TEST(SourceQuotas, SourcesThatMissedShareOneBudgetOfMissesForTheService) {
    FakeClock clock;
    SourceQuotaLimits limits;
    limits.failedLookups = {20s, 60};
    limits.failedLookupsInAll = {1s, 10};
    SourceQuotas quotas(clock, limits);
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        answered += misses(quotas, "2001:db8:" + hex(i) + "::/48", 5);
    }
    EXPECT_EQ(answered, 5 + 5 + 2 * 98) << "every miss takes one of the service's 10 while there are: all five "
                                           "misses of the first two sources, then the first two of each other";
    EXPECT_EQ(quotas.check("198.51.100.7", QuotaKind::FailedLookup), 0s);
    EXPECT_EQ(misses(quotas, "198.51.100.7", 1), 1);
    EXPECT_EQ(quotas.check("198.51.100.7", QuotaKind::FailedLookup), 0s) << "one miss is not a walk";
    EXPECT_EQ(quotas.check("2001:db8:1::/48", QuotaKind::FailedLookup), 1s);
    clock.advance(1s);
    EXPECT_EQ(misses(quotas, "2001:db8:1::/48", 5), 1);
}

// A source forgotten to make room while it owed resumes what it owed when it comes back.
TEST(SourceQuotas, AForgottenSourceKeepsWhatItOwes) {
    FakeClock clock;
    SourceQuotas quotas(clock, smallLimits());
    for (const char* source : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        EXPECT_EQ(misses(quotas, source, 2), 1);
    }
    // A newcomer takes the place of the least recently seen; that one comes back and takes the place
    // of the next, and so on.
    EXPECT_EQ(quotas.check("192.0.2.4", QuotaKind::Join), 0s);
    for (const char* returning : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        EXPECT_EQ(quotas.check(returning, QuotaKind::FailedLookup), 30s) << returning;
        EXPECT_EQ(quotas.sourceCount(), 3u);
    }
    clock.advance(30s);
    EXPECT_EQ(misses(quotas, "192.0.2.1", 2), 1) << "then it refills as it would have";
}

}  // namespace
}  // namespace quintarel::coordinator
