/*
 * Checks that tasks posted to a MainThread run on the thread that iterates its context, keep the
 * order of each poster, and are dropped once it is closed. The fixture supplies a private
 * GMainContext and iterates it by hand. Each test's MainThread is a local, so it is gone before
 * TearDown gives up the context.
 */
#include "gui/platform/linux/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

// A main context of the test's own, run by the test's thread as GTK's loop would be.
class MainThreadTest : public ::testing::Test {
protected:
    // Iterates until `done` holds; the bound only keeps a broken build from hanging.
    template <typename Done>
    bool iterateUntil(Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // TRUE sleeps until the context has something to dispatch instead of spinning, so a
            // post from another thread has to wake it.
            g_main_context_iteration(context_, TRUE);
        }
        return true;
    }

    void TearDown() override { g_main_context_unref(context_); }

    GMainContext* context_ = g_main_context_new();
};

TEST_F(MainThreadTest, TasksFromManyThreadsRunOnTheLoopThreadInTheOrderPosted) {
    MainThread mainThread(context_);
    constexpr int kThreads = 4;
    constexpr int kTasks = 250;
    std::map<int, std::vector<int>> seen;  // only touched on this thread
    // Atomic because it is written exactly when a task runs on the wrong thread; seen and count
    // need no lock as long as it stays 0.
    std::atomic<int> elsewhere = 0;
    int count = 0;
    const auto loopThread = std::this_thread::get_id();

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i) {
                mainThread.post([&, t, i] {
                    if (std::this_thread::get_id() != loopThread) {
                        ++elsewhere;
                    }
                    seen[t].push_back(i);
                    ++count;
                });
            }
        });
    }
    ASSERT_TRUE(iterateUntil([&] { return count == kThreads * kTasks; }));
    for (auto& poster : posters) {
        poster.join();
    }

    EXPECT_EQ(elsewhere, 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kTasks));
        // Order is promised per poster only: the four sequences may interleave in any way, but
        // each must read 0 to 249.
        for (int i = 0; i < kTasks; ++i) {
            EXPECT_EQ(seen[t][i], i);
        }
    }
}

TEST_F(MainThreadTest, AfterCloseNothingRunsAndQueuedTasksAreReleased) {
    MainThread mainThread(context_);
    auto payload = std::make_shared<int>(0);
    bool ran = false;
    mainThread.post([&ran, payload] { ran = true; });
    mainThread.close();
    mainThread.post([&ran, payload] { ran = true; });
    // FALSE never blocks and returns false once nothing was dispatched, so this drains whatever is
    // ready.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    EXPECT_FALSE(ran);
    // Each posted lambda held its own copy of the pointer. A count of 1 means both were destroyed,
    // the queued one and the one posted after close; keeping both would give 3.
    EXPECT_EQ(payload.use_count(), 1);
}

}  // namespace
}  // namespace quintarel::gui
