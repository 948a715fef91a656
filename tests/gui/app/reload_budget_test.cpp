#include "gui/shell/reload_budget.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

using namespace std::chrono_literals;

// A page that crashes at every load: three reloads, then none until a minute has passed since the
// first of them.
TEST(ReloadBudget, CrashesInARowStopTheReloadsUntilTheWindowHasPassed) {
    ReloadBudget budget(3, 1min);
    const auto start = ReloadBudget::Clock::time_point{} + 1h;
    EXPECT_TRUE(budget.allow(start));
    EXPECT_TRUE(budget.allow(start + 1s));
    EXPECT_TRUE(budget.allow(start + 2s));
    EXPECT_FALSE(budget.allow(start + 3s));
    EXPECT_FALSE(budget.allow(start + 59s));
    EXPECT_TRUE(budget.allow(start + 60s)) << "the first reload has left the window";
    EXPECT_FALSE(budget.allow(start + 60s));
    // Crashes far apart are each reloaded.
    for (int hour = 2; hour < 10; ++hour) {
        EXPECT_TRUE(budget.allow(start + std::chrono::hours(hour)));
    }
}

}  // namespace
}  // namespace quintarel::gui
