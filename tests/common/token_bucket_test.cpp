// The one token bucket of the programs: its burst, its rate, what it tells of the next token, and
// the changes its owners make to it.
#include "common/token_bucket.h"

#include <gtest/gtest.h>

namespace quintarel {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000s;

int takes(TokenBucket& bucket, Instant now, int attempts) {
    int taken = 0;
    for (int i = 0; i < attempts; ++i) {
        taken += bucket.take(now) ? 1 : 0;
    }
    return taken;
}

TEST(TokenBucket, GivesItsBurstAtOnceThenOneTokenPerInterval) {
    struct Case {
        const char* what;
        TokenRate rate;
        int burst;
        std::chrono::nanoseconds interval;
    };
    const Case cases[] = {
        {"twenty a second", TokenRate::perSecond(20, 5), 5, 50ms},
        {"a third of a second each", TokenRate::perSecond(3, 2), 2, 333'333'333ns},
        {"one a minute", TokenRate{60s, 2}, 2, 60s},
        {"one at a time", TokenRate{10s, 1}, 1, 10s},
    };
    for (const Case& c : cases) {
        TokenBucket bucket(c.rate);
        Instant now = kStart;
        EXPECT_EQ(takes(bucket, now, 3 * c.burst), c.burst) << c.what;
        EXPECT_EQ(bucket.wait(now), c.interval) << c.what;
        now += c.interval - 1ns;
        EXPECT_FALSE(bucket.take(now)) << c.what << ": a refused take costs nothing";
        EXPECT_EQ(bucket.wait(now), 1ns) << c.what;
        now += 1ns;
        EXPECT_EQ(bucket.wait(now), 0ns) << c.what;
        EXPECT_EQ(takes(bucket, now, 3), 1) << c.what;
        EXPECT_FALSE(bucket.full(now + c.interval * c.burst - 1ns)) << c.what;
        EXPECT_TRUE(bucket.full(now + c.interval * c.burst)) << c.what;
        now += 100 * c.interval;
        EXPECT_EQ(takes(bucket, now, 3 * c.burst), c.burst) << c.what << ": a full bucket holds no more";
    }
}

TEST(TokenBucket, IsFullWhenMadeWhateverTheTime) {
    TokenBucket bucket(TokenRate{1s, 4});
    EXPECT_TRUE(bucket.full(Instant{}));
    EXPECT_EQ(bucket.wait(Instant{}), 0ns);
    EXPECT_EQ(takes(bucket, kStart, 10), 4);
}

TEST(TokenBucket, TokensPutInStayWithinTheBurst) {
    TokenBucket bucket(TokenRate{1s, 10});
    EXPECT_EQ(takes(bucket, kStart, 10), 10);
    bucket.add(3, kStart);
    EXPECT_EQ(takes(bucket, kStart, 10), 3);
    bucket.add(30, kStart);
    EXPECT_TRUE(bucket.full(kStart));
    EXPECT_EQ(takes(bucket, kStart, 20), 10);
}

TEST(TokenBucket, ANewRateKeepsTheTokensHeldUpToItsBurst) {
    TokenBucket bucket(TokenRate{1s, 10});
    EXPECT_EQ(takes(bucket, kStart, 4), 4);
    bucket.setRate(TokenRate{100ms, 20}, kStart);
    EXPECT_EQ(takes(bucket, kStart, 20), 6) << "held tokens are kept";
    EXPECT_EQ(takes(bucket, kStart + 1s, 20), 10) << "then it fills at the new rate";

    TokenBucket grown(TokenRate::perSecond(7, 54));
    grown.setRate(TokenRate::perSecond(13, 58), kStart);
    EXPECT_EQ(takes(grown, kStart, 100), 54) << "whole tokens stay whole";

    TokenBucket shrunk(TokenRate{1s, 10});
    shrunk.setRate(TokenRate{1s, 3}, kStart);
    EXPECT_TRUE(shrunk.full(kStart));
    EXPECT_EQ(takes(shrunk, kStart, 10), 3) << "no more than the new burst";
}

TEST(TokenBucket, ManyTokensAreTakenAllAtOnceOrNotAtAll) {
    TokenBucket bucket(TokenRate{1s, 10});
    EXPECT_TRUE(bucket.take(7, kStart));
    EXPECT_FALSE(bucket.take(4, kStart)) << "three are left";
    EXPECT_TRUE(bucket.take(3, kStart)) << "the refused take cost nothing";
    EXPECT_FALSE(bucket.take(2, kStart + 1s));
    EXPECT_TRUE(bucket.take(2, kStart + 2s));
    EXPECT_FALSE(bucket.take(11, kStart + 1h)) << "more than the burst never fits";
}

TEST(TokenBucket, ATokenChargedWithoutOneIsOwedUntilTheRatePaysItBack) {
    TokenBucket bucket(TokenRate{1s, 2});
    bucket.charge(kStart);
    bucket.charge(kStart);
    bucket.charge(kStart);
    bucket.charge(kStart);
    EXPECT_EQ(bucket.wait(kStart), 3s) << "two owed, then one to give";
    EXPECT_EQ(takes(bucket, kStart + 2s, 5), 0);
    EXPECT_EQ(takes(bucket, kStart + 3s, 5), 1);
    bucket.charge(kStart + 3s);
    bucket.setRate(TokenRate{500ms, 2}, kStart + 3s);
    EXPECT_EQ(bucket.wait(kStart + 3s), 1s) << "the owed token is kept at the new rate";
    EXPECT_FALSE(bucket.full(kStart + 3s + 1499ms));
    EXPECT_TRUE(bucket.full(kStart + 3s + 1500ms));
}

TEST(TokenBucket, ARateOfZeroOrCloseToItKeepsItsWholeBurst) {
    struct Case {
        const char* what;
        TokenRate rate;
        int burst;
    };
    const Case cases[] = {
        {"none a second", TokenRate::perSecond(0, 5), 5},
        {"below zero", TokenRate::perSecond(-3, 4), 4},
        {"one in thirty thousand years", TokenRate::perSecond(1e-12, 2), 2},
        {"the longest interval", TokenRate{std::chrono::nanoseconds::max(), 3}, 3},
        {"a fractional burst", TokenRate::perSecond(0, 2.5), 2},
    };
    const Instant tenYearsOn = kStart + 10 * 8760h;
    for (const Case& c : cases) {
        TokenBucket bucket(c.rate);
        EXPECT_EQ(takes(bucket, kStart, 3 * c.burst), c.burst) << c.what;
        EXPECT_GT(bucket.wait(kStart), 10 * 8760h) << c.what;
        EXPECT_EQ(takes(bucket, tenYearsOn, 3), 0) << c.what << ": none comes back";

        TokenBucket atOnce(c.rate);
        EXPECT_TRUE(atOnce.take(c.burst, kStart)) << c.what;
        EXPECT_FALSE(atOnce.take(kStart)) << c.what;

        TokenBucket charged(c.rate);
        charged.charge(kStart);
        EXPECT_EQ(takes(charged, kStart, 3 * c.burst), c.burst - 1) << c.what << ": a charged token is taken";
        charged.charge(kStart);
        EXPECT_FALSE(charged.take(tenYearsOn)) << c.what << ": and a token owed is not given back";
    }
}

TEST(TokenBucket, ABurstTooLongToCountIsUnlimited) {
    TokenBucket bucket(TokenRate::perSecond(20, 1e12));
    EXPECT_EQ(takes(bucket, kStart, 1'000'000), 1'000'000);
    EXPECT_EQ(bucket.wait(kStart), 0ns);
    EXPECT_FALSE(bucket.full(kStart + 49'999s));
    EXPECT_TRUE(bucket.full(kStart + 50'000s)) << "it refills at its own rate";
}

}  // namespace
}  // namespace quintarel
