#include "coordinator/index_table.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(IndexTable, FindsTheOwnerUntilTheEntryAgesOut) {
    testing::FakeClock clock;
    IndexTable table(300s, 16);
    table.record(1, "ana", clock.now());
    clock.advance(299s);
    EXPECT_EQ(table.lookup(1, clock.now()), "ana");
    // The lookup counted as use, so the entry lives another full period.
    clock.advance(299s);
    EXPECT_EQ(table.lookup(1, clock.now()), "ana");
    clock.advance(300s);
    EXPECT_EQ(table.lookup(1, clock.now()), std::nullopt);
    EXPECT_EQ(table.size(), 0u);
}

TEST(IndexTable, DropsTheLeastRecentlyUsedAtCapacity) {
    testing::FakeClock clock;
    IndexTable table(300s, 3);
    table.record(1, "a", clock.now());
    table.record(2, "b", clock.now());
    table.record(3, "c", clock.now());
    ASSERT_TRUE(table.lookup(1, clock.now()));
    table.record(4, "d", clock.now());
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lookup(2, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(1, clock.now()), "a");
    EXPECT_EQ(table.lookup(4, clock.now()), "d");
}

TEST(IndexTable, ALaterAnnouncementTakesOverAndForgetRemovesAnOwner) {
    testing::FakeClock clock;
    IndexTable table(300s, 8);
    table.record(5, "a", clock.now());
    table.record(5, "b", clock.now());
    table.record(6, "b", clock.now());
    table.record(7, "c", clock.now());
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lookup(5, clock.now()), "b");
    table.forget("b");
    EXPECT_EQ(table.lookup(5, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(6, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(7, clock.now()), "c");
}

}  // namespace
}  // namespace quintarel::coordinator
