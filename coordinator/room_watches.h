#pragma once

#include "common/http/server.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quintarel::coordinator {

// Room-state requests that wait for the room to change. Each waits, holding no thread, until its
// room's change counter differs from the one it names, the room is gone, or `wait` has passed; then
// it gets the room state as a plain read would give it.
//
// One thread answers them: the room table tells (under its own lock) which room changed; the thread
// reads that room once, and the one answer goes to every waiter the change or the time concerns.
// Registering costs a look at the room's counter, taken after the waiter is in place, so a change
// between the request's arrival and its registration is never missed. Waiters are kept in deadline
// order, so the thread finds the next one due without walking them.
// Lock order: the room table's lock, then this one's.
class RoomWatches {
public:
    // A room as a plain read gives it now: its change counter (none once it is gone) and the reply.
    struct Reading {
        std::optional<std::uint64_t> cambios;
        std::shared_ptr<const http::Response> reply;
    };
    using Reader = std::function<Reading(std::string_view code)>;
    // The room's change counter alone, none once it is gone: cheap, no reply is built.
    using Counter = std::function<std::optional<std::uint64_t>(std::string_view code)>;

    struct Options {
        std::chrono::milliseconds wait{5000};
        // Beyond this many waiting requests in all, or from one source, a new one is answered at
        // once, as a plain read. A source's share holds four full rooms behind one NAT.
        std::size_t maxWaiting = 20000;
        std::size_t maxWaitingPerSource = 1024;
    };

    RoomWatches(Reader reader, Counter counter, Options options);
    ~RoomWatches();
    RoomWatches(const RoomWatches&) = delete;
    RoomWatches& operator=(const RoomWatches&) = delete;

    // `code` as the room table spells it; `source` is the requester's source key, as the quotas count
    // it. A watch whose client goes away leaves the waiting set at once.
    void watch(std::string code, std::uint64_t since, std::string source, http::Responder responder);

    // Any thread, under any lock but this one's.
    void roomChanged(std::string_view code);

private:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;
    struct Waiter {
        std::string code;
        std::uint64_t since = 0;
        Clock::time_point deadline;
        std::string source;
        http::Responder responder;
    };

    void run(std::stop_token stop);
    // Answers, with one reading of the room, its waiters whose room has moved on and those in `due`.
    void settle(const std::string& code, const std::set<Id>& due);
    // Takes a waiter out of every index, under `mu_`; its responder is the caller's.
    http::Responder remove(std::map<Id, Waiter>::iterator waiter);
    // Drops a waiter whose client went away.
    void drop(Id id);

    const Reader reader_;
    const Counter counter_;
    const Options options_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::map<Id, Waiter> waiters_;
    std::set<std::pair<Clock::time_point, Id>> byDeadline_;
    std::map<std::string, std::set<Id>, std::less<>> byRoom_;
    std::map<std::string, std::size_t, std::less<>> perSource_;
    Id lastId_ = 0;
    std::set<std::string, std::less<>> changed_;
    std::jthread thread_;
};

}  // namespace quintarel::coordinator
