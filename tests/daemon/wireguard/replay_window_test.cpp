#include "daemon/wireguard/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace quintarel::wireguard {
namespace {

struct Step {
    std::uint64_t counter;
    bool accepted;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

constexpr std::uint64_t W = ReplayWindow::kSize;

TEST(ReplayWindow, JudgesCountersAsPublished) {
    const std::vector<Case> cases = {
        {"first counters in order", {{0, true}, {1, true}, {2, true}}},
        {"a repeat is refused", {{0, true}, {0, false}, {1, true}, {1, false}}},
        {"late but inside the window", {{5, true}, {3, true}, {4, true}, {3, false}, {0, true}}},
        {"window edge", {{W, true}, {0, true}, {0, false}}},
        {"just outside the window", {{W + 1, true}, {0, false}, {1, true}}},
        {"far jump forgets everything behind", {{10, true}, {10 + 3 * W, true}, {10, false}, {11 + 2 * W, true}}},
        {"a jump over whole blocks clears them",
         {{63, true}, {64 * 40, true}, {64 * 40 - 1, true}, {64 * 40 - 1, false}}},
        {"ring wrap keeps recent bits",
         {{64 * 31 + 5, true}, {64 * 31 + 5, false}, {64 * 32 + 5, true}, {64 * 31 + 5, false}}},
        {"a jump of the whole ring leaves old counters behind",
         {{2, true}, {64 * 32, true}, {64 * 31, true}, {2, false}}},
        {"limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {~std::uint64_t{0}, false}}},
    };
    for (const auto& c : cases) {
        ReplayWindow window;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(window.accept(c.steps[i].counter), c.steps[i].accepted)
                << c.name << ", step " << i << ", counter " << c.steps[i].counter;
        }
    }
}

TEST(ReplayWindow, AcceptsEveryCounterOnceInAnyOrderWithinTheWindow) {
    ReplayWindow window;
    for (std::uint64_t i = 0; i < 4000; i += 2) {
        EXPECT_TRUE(window.accept(i));
    }
    for (std::uint64_t i = 4001 - W; i < 4000; i += 2) {
        EXPECT_TRUE(window.accept(i)) << i;
        EXPECT_FALSE(window.accept(i)) << i;
    }
    EXPECT_FALSE(window.accept(4000 - W - 2));
}

}  // namespace
}  // namespace quintarel::wireguard
