#include "coordinator/index_table.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;

constexpr MemberId kAna = 1;
constexpr MemberId kLuis = 2;
constexpr MemberId kEva = 3;

TEST(IndexTable, FindsTheOwnerForTheExpectedSenderUntilTheEntryAgesOut) {
    testing::FakeClock clock;
    IndexTable table(300s, 16);
    ASSERT_TRUE(table.record(1, kLuis, kAna, clock.now()));
    EXPECT_EQ(table.lookup(1, kEva, clock.now()), std::nullopt);
    clock.advance(299s);
    EXPECT_EQ(table.lookup(1, kLuis, clock.now()), kAna);
    // The lookup counted as use, so the entry lives another full period.
    clock.advance(299s);
    EXPECT_EQ(table.lookup(1, kLuis, clock.now()), kAna);
    clock.advance(300s);
    EXPECT_EQ(table.lookup(1, kLuis, clock.now()), std::nullopt);
    EXPECT_EQ(table.size(), 0u);

    ASSERT_TRUE(table.record(2, kLuis, kAna, clock.now()));
    clock.advance(300s);
    table.dropAged(clock.now());
    EXPECT_EQ(table.size(), 0u);
}

TEST(IndexTable, AnIndexHeldByOneOwnerIsNeverTakenByAnother) {
    testing::FakeClock clock;
    IndexTable table(300s, 8);
    ASSERT_TRUE(table.record(5, kLuis, kAna, clock.now()));
    EXPECT_FALSE(table.record(5, kLuis, kEva, clock.now()));
    EXPECT_EQ(table.lookup(5, kLuis, clock.now()), kAna);
    // The same index for another expected sender is another entry.
    ASSERT_TRUE(table.record(5, kAna, kEva, clock.now()));
    EXPECT_EQ(table.lookup(5, kAna, clock.now()), kEva);
    // Once aged out, it is free again.
    clock.advance(300s);
    EXPECT_TRUE(table.record(5, kLuis, kEva, clock.now()));
    EXPECT_EQ(table.lookup(5, kLuis, clock.now()), kEva);
}

TEST(IndexTable, AtItsQuotaAnOwnerLosesOnlyItsOwnLeastRecentlyUsedEntry) {
    testing::FakeClock clock;
    IndexTable table(300s, 3);
    ASSERT_TRUE(table.record(100, kAna, kLuis, clock.now()));
    for (std::uint32_t index = 1; index <= 3; ++index) {
        ASSERT_TRUE(table.record(index, kLuis, kAna, clock.now()));
    }
    ASSERT_TRUE(table.lookup(1, kLuis, clock.now()));
    for (std::uint32_t index = 4; index <= 50; ++index) {
        ASSERT_TRUE(table.record(index, kEva, kAna, clock.now()));
    }
    EXPECT_EQ(table.ownedBy(kAna), 3u);
    EXPECT_EQ(table.lookup(100, kAna, clock.now()), kLuis);
    EXPECT_EQ(table.lookup(2, kLuis, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(50, kEva, clock.now()), kAna);
}

TEST(IndexTable, ForgetRemovesWhatAMemberAnnouncedAndWhatItWasExpectedToSend) {
    testing::FakeClock clock;
    IndexTable table(300s, 8);
    ASSERT_TRUE(table.record(5, kLuis, kAna, clock.now()));
    ASSERT_TRUE(table.record(6, kAna, kLuis, clock.now()));
    ASSERT_TRUE(table.record(7, kEva, kAna, clock.now()));
    table.forget(kLuis);
    EXPECT_EQ(table.lookup(5, kLuis, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(6, kAna, clock.now()), std::nullopt);
    EXPECT_EQ(table.lookup(7, kEva, clock.now()), kAna);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.ownedBy(kAna), 1u);
}

}  // namespace
}  // namespace quintarel::coordinator
