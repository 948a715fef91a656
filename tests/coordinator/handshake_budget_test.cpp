// A room's handshake budget on its own: each member's own budget, its share, the room's budget, and
// how membership changes it.
#include "coordinator/handshake_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;

const Instant kStart = Instant{} + 1000h;

// Each member 50 at once and 20 a second of its own, and a share of 4 at once and 6 a second; the
// room 50 + 4 at once and 20 + 6 a second per member.
RoomLimits smallBudgets() {
    RoomLimits limits;
    limits.handshakeBurst = 50;
    limits.handshakesPerSecond = 20;
    limits.roomHandshakeBurstPerMember = 4;
    limits.roomHandshakesPerSecondPerMember = 6;
    return limits;
}

// A room of `members`, each with its budget.
std::vector<MemberHandshakes> roomOf(HandshakeBudget& budget, std::size_t members) {
    for (std::size_t i = 1; i < members; ++i) {
        budget.memberJoined(kStart);
    }
    return std::vector<MemberHandshakes>(members, budget.memberBudget());
}

int spend(HandshakeBudget& budget, MemberHandshakes& member, Instant now, int attempts) {
    int taken = 0;
    for (int i = 0; i < attempts; ++i) {
        taken += budget.take(member, now) ? 1 : 0;
    }
    return taken;
}

TEST(HandshakeBudget, AHandshakeTakesFromTheMembersOwnAndTheRoomsOrFromNeither) {
    HandshakeBudget budget(smallBudgets());
    std::vector<MemberHandshakes> room = roomOf(budget, 3);
    MemberHandshakes& host = room[0];
    MemberHandshakes& guest = room[1];
    MemberHandshakes& third = room[2];
    EXPECT_EQ(spend(budget, host, kStart, 60), 50) << "the host's own budget";
    EXPECT_EQ(spend(budget, guest, kStart, 60), 12) << "what is left of the room's 62";
    EXPECT_EQ(spend(budget, third, kStart, 60), 4) << "its share, on the room's credit";
    EXPECT_EQ(spend(budget, third, kStart, 60), 0);
    EXPECT_EQ(spend(budget, guest, kStart + 1s, 60), 34)
        << "the room's 38 a second less what it owed: its refused handshakes took nothing of its own";
    EXPECT_EQ(spend(budget, host, kStart + 1s, 60), 4) << "its share, whatever the room's bucket holds";
}

// Two members flood, a third sends one handshake a second: its share carries every one of them, and
// the room's members together never get more than the room's budget.
TEST(HandshakeBudget, AMembersShareHoldsWhateverTheOthersSend) {
    HandshakeBudget budget(smallBudgets());
    std::vector<MemberHandshakes> room = roomOf(budget, 3);
    int flooded = 0;
    int steady = 0;
    for (int step = 0; step < 3000; ++step) {
        const Instant now = kStart + step * 10ms;
        flooded += spend(budget, room[0], now, 20) + spend(budget, room[1], now, 20);
        if (step % 100 == 0) {
            steady += spend(budget, room[2], now, 1);
        }
    }
    EXPECT_EQ(steady, 30);
    // The room's budget over 30 s, 50 + 3 × 4 at once and 20 + 3 × 6 a second, and at most the
    // shares' bursts on credit.
    EXPECT_LE(flooded + steady, 62 + 38 * 30 + 3 * 4);
    EXPECT_GE(flooded, 38 * 29) << "what the steady member leaves unused goes to the others";
}

TEST(HandshakeBudget, TheRoomsRateGrowsAndShrinksWithItsMembers) {
    for (std::size_t members : {2u, 3u, 5u}) {
        HandshakeBudget budget(smallBudgets());
        std::vector<MemberHandshakes> room = roomOf(budget, members + 1);
        budget.memberLeft(kStart);
        room.pop_back();
        for (MemberHandshakes& member : room) {
            spend(budget, member, kStart, 1000);
        }
        // A minute of everybody flooding, in 10 ms steps, once the room's budget is spent.
        int taken = 0;
        for (int step = 1; step <= 6000; ++step) {
            for (MemberHandshakes& member : room) {
                taken += spend(budget, member, kStart + step * 10ms, 5);
            }
        }
        const int rate = 20 + 6 * static_cast<int>(members);
        EXPECT_NEAR(taken, rate * 60, static_cast<double>(5 * members)) << members << " members";
    }
}

}  // namespace
}  // namespace quintarel::coordinator
