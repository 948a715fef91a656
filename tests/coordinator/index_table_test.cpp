#include "coordinator/index_table.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;

constexpr MemberId kAna = 1;
constexpr MemberId kLuis = 2;
constexpr MemberId kEva = 3;

// Shared entries that never run out, for the tests of one table on its own.
SharedIndexes plenty() {
    return SharedIndexes{.reservedPerOwner = 0, .capacity = SIZE_MAX, .used = 0};
}

TEST(IndexTable, FindsTheOwnerForTheExpectedSenderUntilTheEntryAgesOut) {
    testing::FakeClock clock;
    SharedIndexes shared = plenty();
    IndexTable table(300s, 16, shared);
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
    SharedIndexes shared = plenty();
    IndexTable table(300s, 8, shared);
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
    SharedIndexes shared = plenty();
    IndexTable table(300s, 3, shared);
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
    SharedIndexes shared = plenty();
    IndexTable table(300s, 8, shared);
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

// Two rooms' tables, whose owners hold 2 entries each of their own and share 3 more.
TEST(IndexTable, EntriesPastAnOwnersReservedOnesComeFromTheSharedOnesOrFromItsOwnOldest) {
    testing::FakeClock clock;
    SharedIndexes shared{.reservedPerOwner = 2, .capacity = 3, .used = 0};
    IndexTable first(300s, 10, shared);
    {
        IndexTable second(300s, 10, shared);
        for (std::uint32_t index = 1; index <= 4; ++index) {
            ASSERT_TRUE(first.record(index, kLuis, kAna, clock.now()));
        }
        for (std::uint32_t index = 11; index <= 15; ++index) {
            ASSERT_TRUE(second.record(index, kAna, kLuis, clock.now()));
        }
        EXPECT_EQ(second.ownedBy(kLuis), 3u) << "its 2 and the last shared one; then it replaced its own oldest";
        EXPECT_EQ(second.lookup(11, kAna, clock.now()), std::nullopt);
        EXPECT_EQ(second.lookup(15, kAna, clock.now()), kLuis);
        for (std::uint32_t index = 21; index <= 23; ++index) {
            ASSERT_TRUE(first.record(index, kLuis, kEva, clock.now()));
        }
        EXPECT_EQ(first.ownedBy(kEva), 2u) << "its reserved ones, although the shared ones are taken";
        EXPECT_EQ(first.ownedBy(kAna), 4u) << "nobody else's entries went";
        EXPECT_EQ(first.size() + second.size(), 3 * shared.reservedPerOwner + shared.capacity);
    }
    EXPECT_EQ(shared.used, 2u) << "a table that goes gives its shared entries back";
    ASSERT_TRUE(first.record(24, kLuis, kEva, clock.now()));
    EXPECT_EQ(first.ownedBy(kEva), 3u);
    first.forget(kAna);
    EXPECT_EQ(shared.used, 1u);
}

}  // namespace
}  // namespace quintarel::coordinator
