/*
 * Posts small jobs to a TunnelQueue and checks afterwards what they did. The jobs write to a
 * mutex-guarded Record on the queue's thread, while the test body reads it from its own. Both
 * tests call close() before reading, since that is the point by which the posted jobs have run.
 */
#include "daemon/tunnel_queue.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::daemon {
namespace {

// What the jobs did, in the order they did it.
class Record {
public:
    void add(std::string what) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(what));
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mu_);
        return threads_;
    }

private:
    mutable std::mutex mu_;
    // Filled together with threads_ under one lock, so entry i and thread i belong to the same
    // job.
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

TEST(TunnelQueue, RunsEveryQueuedJobInOrderOnOneThreadOfItsOwnBeforeClosing) {
    Record record;
    TunnelQueue queue;
    for (const char* name : {"first", "second", "third"}) {
        queue.post([&record, name] { record.add(name); });
    }
    queue.close();
    EXPECT_EQ(record.entries(), (std::vector<std::string>{"first", "second", "third"}));
    const std::vector<std::thread::id> threads = record.threads();
    // Stops the test here on a wrong count, because the indexing below would run past the end.
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(threads[2], threads[0]);
}

TEST(TunnelQueue, AJobThatThrowsIsLoggedAndTheNextOneRuns) {
    ::quintarel::testing::LogCapture logs;
    Record record;
    TunnelQueue queue;
    // The line break in the message has to reach the log as the four characters \x0a.
    queue.post([] { throw std::runtime_error("no\nadapter"); });
    queue.post([&record] { record.add("after"); });
    queue.close();
    EXPECT_EQ(record.entries(), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(logs.contains("[Quintarel-DAEMON] Error en una operación del túnel: no\\x0aadapter\n")) << logs.text();
}

}  // namespace
}  // namespace quintarel::daemon
