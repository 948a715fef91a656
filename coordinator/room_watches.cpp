/*
 * Holds requests open until their room's change counter differs from the one the client already
 * has, or their wait runs out. A request is registered in one map of waiters with indexes by
 * deadline, room and source, which change together under one lock. Change reports only queue a
 * room code and wake the single worker thread, which reads each concerned room once and answers
 * its waiters from that one reading. The reader and counter run without that lock, because the
 * room table reports changes while holding its own and the opposite order could deadlock.
 */
#include "coordinator/room_watches.h"

#include <vector>

namespace quintarel::coordinator {

RoomWatches::RoomWatches(Reader reader, Counter counter, Options options)
    : reader_(std::move(reader)),
      counter_(std::move(counter)),
      options_(options),
      thread_([this](std::stop_token stop) { run(stop); }) {}

RoomWatches::~RoomWatches() {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void RoomWatches::watch(std::string code, std::uint64_t since, std::string source, http::Responder responder) {
    bool waits = false;
    {
        std::lock_guard lock(mu_);
        auto fromSource = perSource_.find(source);
        const std::size_t held = fromSource == perSource_.end() ? 0 : fromSource->second;
        // At either limit the request is not refused but answered at once with the room's current
        // reading.
        if (waiters_.size() < options_.maxWaiting && held < options_.maxWaitingPerSource) {
            const Id id = ++lastId_;
            // Registered under this lock, so the drop waits until the waiter is in place.
            if (!responder.whenClosed([this, id] { drop(id); })) {
                return;
            }
            const Clock::time_point deadline = Clock::now() + options_.wait;
            ++perSource_[source];
            byDeadline_.emplace(deadline, id);
            byRoom_[code].insert(id);
            waiters_.emplace(id, Waiter{code, since, deadline, std::move(source), std::move(responder)});
            // The worker only needs waking when this deadline is the earliest; otherwise it
            // already wakes sooner.
            if (byDeadline_.begin()->second == id) {
                wake_.notify_all();
            }
            waits = true;
        }
    }
    if (!waits) {
        responder.sendShared(reader_(code).reply);
        return;
    }
    // Looked at once the waiter is in place: any later change reaches it through roomChanged.
    if (counter_(code) != since) {
        // A change made before registration found nobody to wake: with since 7 and a counter
        // already at 8, the request would otherwise sit until its deadline.
        roomChanged(code);
    }
}

void RoomWatches::roomChanged(std::string_view code) {
    std::lock_guard lock(mu_);
    if (byRoom_.contains(code)) {
        changed_.emplace(code);
        wake_.notify_all();
    }
}

void RoomWatches::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    const auto ready = [this] {
        return !changed_.empty() || (!byDeadline_.empty() && byDeadline_.begin()->first <= Clock::now());
    };
    while (!stop.stop_requested()) {
        if (byDeadline_.empty()) {
            wake_.wait(lock, stop, [this] { return !changed_.empty() || !byDeadline_.empty(); });
        } else {
            const Clock::time_point next = byDeadline_.begin()->first;  // a copy: the entry may go while waiting
            wake_.wait_until(lock, stop, next, ready);
        }
        if (stop.stop_requested()) {
            return;
        }
        // Each room concerned is read once: the rooms that changed, and those of waiters now due.
        std::map<std::string, std::set<Id>, std::less<>> work;
        for (const std::string& code : changed_) {
            // Creates an empty due set, so these waiters are judged by the counter alone.
            work[code];
        }
        changed_.clear();
        const Clock::time_point now = Clock::now();
        for (auto due = byDeadline_.begin(); due != byDeadline_.end() && due->first <= now; ++due) {
            work[waiters_.at(due->second).code].insert(due->second);
        }
        // settle takes the lock itself. Changes reported meanwhile stay in changed_, which the
        // next wait checks before sleeping.
        lock.unlock();
        for (const auto& [code, due] : work) {
            settle(code, due);
        }
        lock.lock();
    }
}

void RoomWatches::settle(const std::string& code, const std::set<Id>& due) {
    // Read without this lock: the room table calls roomChanged under its own.
    const Reading reading = reader_(code);
    std::vector<http::Responder> answered;
    {
        std::lock_guard lock(mu_);
        auto room = byRoom_.find(code);
        if (room == byRoom_.end()) {
            return;
        }
        // Collected first because remove erases from the set being walked, and erases the room's
        // entry with its last waiter. With the counter at 7, a waiter since 7 stays unless due;
        // without a counter everybody leaves.
        std::vector<std::map<Id, Waiter>::iterator> leaving;
        for (Id id : room->second) {
            auto waiter = waiters_.find(id);
            if (!reading.cambios || *reading.cambios != waiter->second.since || due.contains(id)) {
                leaving.push_back(waiter);
            }
        }
        answered.reserve(leaving.size());
        for (auto waiter : leaving) {
            answered.push_back(remove(waiter));
        }
    }
    for (http::Responder& responder : answered) {
        responder.sendShared(reading.reply);
    }
}

// The caller must hold mu_. The responder is handed back so that it can be used or destroyed after
// unlocking.
http::Responder RoomWatches::remove(std::map<Id, Waiter>::iterator waiter) {
    const Id id = waiter->first;
    Waiter& entry = waiter->second;
    byDeadline_.erase({entry.deadline, id});
    if (auto room = byRoom_.find(entry.code); room != byRoom_.end()) {
        room->second.erase(id);
        if (room->second.empty()) {
            byRoom_.erase(room);
        }
    }
    if (auto source = perSource_.find(entry.source); source != perSource_.end() && --source->second == 0) {
        perSource_.erase(source);
    }
    http::Responder responder = std::move(entry.responder);
    waiters_.erase(waiter);
    return responder;
}

// Finds nothing when the waiter was already answered; ids only count up, so a late call cannot hit
// another request.
void RoomWatches::drop(Id id) {
    std::optional<http::Responder> gone;  // released after the lock
    std::lock_guard lock(mu_);
    auto waiter = waiters_.find(id);
    if (waiter != waiters_.end()) {
        gone.emplace(remove(waiter));
    }
}

}  // namespace quintarel::coordinator
