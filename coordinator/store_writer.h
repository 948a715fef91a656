#pragma once

#include "coordinator/room_store.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace quintarel::coordinator {

// Commits the room table's changes on a thread of its own: whatever queued up while the last
// transaction ran goes into the next one, so concurrent requests share a commit. A failed commit is
// `onFatal`'s to handle: the table would otherwise answer for changes that are not kept.
class StoreWriter {
public:
    StoreWriter(RoomStore& store, std::function<void(std::string_view line)> onFatal);
    // Commits what is queued, then stops.
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Queues a change without waiting; the ticket names it for `waitCommitted`.
    std::uint64_t submit(RoomChange change);
    // False when a store shared with other instances refused the change: one of them changed the
    // room first.
    bool waitCommitted(std::uint64_t ticket);
    // Waits until every change up to `ticket` is committed or refused, and leaves a refusal to the
    // waiter of its own change.
    void waitDone(std::uint64_t ticket);
    // Every change up to this ticket is committed or refused.
    std::uint64_t committedUpTo();
    bool shared() const { return store_.shared() != nullptr; }

private:
    void run();

    RoomStore& store_;
    const std::function<void(std::string_view line)> onFatal_;
    std::mutex mu_;
    std::condition_variable queued_;
    std::condition_variable committed_;
    std::vector<RoomChange> pending_;  // mu_
    std::uint64_t submitted_ = 0;      // mu_
    std::uint64_t committedUpTo_ = 0;  // mu_
    // Refused tickets not yet asked about, the most recent kRefusalsKept.
    std::set<std::uint64_t> refused_;  // mu_
    bool stopping_ = false;            // mu_
    // Last, so that it starts once everything above is ready.
    std::thread thread_;
};

}  // namespace quintarel::coordinator
