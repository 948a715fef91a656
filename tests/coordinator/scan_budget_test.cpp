// The budgets of full scans on their own: a member's share, what its room may draw on the common
// budget, and the common budget of the whole service.
#include "coordinator/scan_budget.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000h;

// A member's share 10 at once and 10 a second; a room may draw 100 at once and 100 a second on a
// common budget of 250 at once and 250 a second.
RoomLimits smallBudgets() {
    RoomLimits limits;
    limits.scanChecksPerSecondPerMember = 10;
    limits.scanCheckBurstPerMember = 10;
    limits.scanChecksPerSecondPerRoom = 100;
    limits.scanCheckBurstPerRoom = 100;
    limits.scanChecksPerSecond = 250;
    limits.scanCheckBurst = 250;
    return limits;
}

// Scans of ten checks until one is refused; how many ran.
int scanUntilRefused(ScanBudget& budget, TokenBucket& share, TokenBucket& room, Instant now) {
    int scans = 0;
    while (budget.take(share, room, 10, now)) {
        ++scans;
    }
    return scans;
}

TEST(ScanBudget, ARoomDrawsOnlyItsPartOfTheCommonBudget) {
    ScanBudget budget(smallBudgets());
    TokenBucket attackerRoom = budget.roomDraw();
    TokenBucket otherAttackerRoom = budget.roomDraw();
    TokenBucket victimRoom = budget.roomDraw();
    TokenBucket attacker = budget.memberShare();
    TokenBucket otherAttacker = budget.memberShare();
    TokenBucket victim = budget.memberShare();

    // Its share (one scan), then the room's draw (ten), and no more.
    EXPECT_EQ(scanUntilRefused(budget, attacker, attackerRoom, kStart), 11);
    EXPECT_EQ(scanUntilRefused(budget, otherAttacker, otherAttackerRoom, kStart), 11);
    // Two rooms took 200 of the common 250: a third still gets what is left.
    TokenBucket spent = budget.memberShare();
    ASSERT_TRUE(spent.take(10, kStart));
    EXPECT_EQ(scanUntilRefused(budget, spent, victimRoom, kStart), 5);
    EXPECT_TRUE(budget.take(victim, victimRoom, 10, kStart)) << "its own share stays its own";
}

TEST(ScanBudget, ARefusedScanTakesNothingFromItsRoom) {
    RoomLimits limits = smallBudgets();
    limits.scanChecksPerSecond = 0;
    limits.scanCheckBurst = 0;
    ScanBudget budget(limits);
    TokenBucket room = budget.roomDraw();
    TokenBucket share = budget.memberShare();
    ASSERT_TRUE(share.take(10, kStart));
    EXPECT_FALSE(budget.take(share, room, 10, kStart));
    EXPECT_TRUE(room.full(kStart));
}

TEST(ScanBudget, TheRoomsDrawComesBackAtItsRate) {
    ScanBudget budget(smallBudgets());
    TokenBucket room = budget.roomDraw();
    TokenBucket share = budget.memberShare();
    EXPECT_EQ(scanUntilRefused(budget, share, room, kStart), 11);
    // A second later: the share's 10 and the room's 100 again, the common budget having refilled.
    EXPECT_EQ(scanUntilRefused(budget, share, room, kStart + 1s), 11);
}

}  // namespace
}  // namespace quintarel::coordinator
