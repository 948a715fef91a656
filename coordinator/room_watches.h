#pragma once

#include "common/http/server.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quintarel::coordinator {

// Room-state requests that wait for the room to change. Each waits, holding no thread, until its
// room's change counter differs from the one it names, the room is gone, or `wait` has passed; then
// it gets the room state as a plain read would give it.
//
// One thread answers them: the room table tells (under its own lock) which room changed; the thread
// reads that room again and answers the requests the change concerns. A request is read against the
// room once it is registered, so a change between its arrival and its registration is never missed.
// Lock order: the room table's lock, then this one's.
class RoomWatches {
public:
    // A room as a plain read gives it now: its change counter (none once it is gone) and the reply.
    struct Reading {
        std::optional<std::uint64_t> cambios;
        http::Response reply;
    };
    using Reader = std::function<Reading(std::string_view code)>;

    struct Options {
        std::chrono::milliseconds wait{5000};
        // Beyond this many waiting requests in all, or from one source, a new one is answered at
        // once, as a plain read. A source's share holds four full rooms behind one NAT.
        std::size_t maxWaiting = 20000;
        std::size_t maxWaitingPerSource = 1024;
    };

    RoomWatches(Reader reader, Options options);
    ~RoomWatches();
    RoomWatches(const RoomWatches&) = delete;
    RoomWatches& operator=(const RoomWatches&) = delete;

    // `source` is the requester's source key, as the quotas count it. A watch whose client goes away
    // leaves the waiting set at once.
    void watch(std::string code, std::uint64_t since, std::string source, http::Responder responder);

    // Any thread, under any lock but this one's.
    void roomChanged(std::string_view code);

private:
    using Clock = std::chrono::steady_clock;
    struct Waiter {
        std::uint64_t id = 0;
        std::uint64_t since = 0;
        Clock::time_point deadline;
        std::string source;
        http::Responder responder;
    };

    void run(std::stop_token stop);
    // Answers the waiters of `code` whose room has moved on, and those past `now` whatever the room.
    void settle(const std::string& code, Clock::time_point now);
    // Drops a waiter whose client went away.
    void drop(const std::string& code, std::uint64_t id);
    // Takes a waiter out of the counts, under `mu_`.
    void release(const Waiter& waiter);

    const Reader reader_;
    const Options options_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::map<std::string, std::vector<Waiter>, std::less<>> waiting_;
    std::size_t waitingCount_ = 0;
    std::map<std::string, std::size_t, std::less<>> waitingPerSource_;
    std::uint64_t lastId_ = 0;
    std::set<std::string, std::less<>> changed_;
    std::jthread thread_;
};

}  // namespace quintarel::coordinator
