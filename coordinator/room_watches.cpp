#include "coordinator/room_watches.h"

#include <algorithm>

namespace quintarel::coordinator {

RoomWatches::RoomWatches(Reader reader, Options options)
    : reader_(std::move(reader)), options_(options), thread_([this](std::stop_token stop) { run(stop); }) {}

RoomWatches::~RoomWatches() {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void RoomWatches::watch(std::string code, std::uint64_t since, std::string source, http::Responder responder) {
    {
        std::lock_guard lock(mu_);
        std::size_t& fromSource = waitingPerSource_[source];
        if (waitingCount_ < options_.maxWaiting && fromSource < options_.maxWaitingPerSource) {
            const std::uint64_t id = ++lastId_;
            // Registered under this lock, so the drop waits until the waiter is in place.
            if (!responder.whenClosed([this, code, id] { drop(code, id); })) {
                if (fromSource == 0) {
                    waitingPerSource_.erase(source);
                }
                return;
            }
            ++fromSource;
            ++waitingCount_;
            waiting_[code].push_back(Waiter{id, since, Clock::now() + options_.wait, std::move(source),
                                            std::move(responder)});
            changed_.insert(std::move(code));
            wake_.notify_all();
            return;
        }
        if (fromSource == 0) {
            waitingPerSource_.erase(source);
        }
    }
    responder.send(reader_(code).reply);
}

void RoomWatches::release(const Waiter& waiter) {
    --waitingCount_;
    auto source = waitingPerSource_.find(waiter.source);
    if (source != waitingPerSource_.end() && --source->second == 0) {
        waitingPerSource_.erase(source);
    }
}

void RoomWatches::drop(const std::string& code, std::uint64_t id) {
    std::optional<http::Responder> gone;
    std::lock_guard lock(mu_);
    auto found = waiting_.find(code);
    if (found == waiting_.end()) {
        return;
    }
    std::vector<Waiter>& waiters = found->second;
    auto waiter = std::ranges::find(waiters, id, &Waiter::id);
    if (waiter == waiters.end()) {
        return;
    }
    release(*waiter);
    gone.emplace(std::move(waiter->responder));
    waiters.erase(waiter);
    if (waiters.empty()) {
        waiting_.erase(found);
    }
}

void RoomWatches::roomChanged(std::string_view code) {
    std::lock_guard lock(mu_);
    if (waiting_.contains(code)) {
        changed_.emplace(code);
        wake_.notify_all();
    }
}

void RoomWatches::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [code, waiters] : waiting_) {
            for (const Waiter& waiter : waiters) {
                next = std::min(next, waiter.deadline);
            }
        }
        if (next == Clock::time_point::max()) {
            wake_.wait(lock, stop, [this] { return !changed_.empty(); });
        } else {
            wake_.wait_until(lock, stop, next, [this, next] { return !changed_.empty() || Clock::now() >= next; });
        }
        if (stop.stop_requested()) {
            return;
        }
        std::set<std::string, std::less<>> codes;
        codes.swap(changed_);
        const Clock::time_point now = Clock::now();
        for (const auto& [code, waiters] : waiting_) {
            if (std::any_of(waiters.begin(), waiters.end(), [now](const Waiter& w) { return w.deadline <= now; })) {
                codes.insert(code);
            }
        }
        lock.unlock();
        for (const std::string& code : codes) {
            settle(code, now);
        }
        lock.lock();
    }
}

void RoomWatches::settle(const std::string& code, Clock::time_point now) {
    // Read without this lock: the room table calls roomChanged under its own.
    const Reading reading = reader_(code);
    std::vector<http::Responder> due;
    {
        std::lock_guard lock(mu_);
        auto found = waiting_.find(code);
        if (found == waiting_.end()) {
            return;
        }
        std::vector<Waiter>& waiters = found->second;
        for (auto waiter = waiters.begin(); waiter != waiters.end();) {
            if (!reading.cambios || *reading.cambios != waiter->since || waiter->deadline <= now) {
                due.push_back(std::move(waiter->responder));
                release(*waiter);
                waiter = waiters.erase(waiter);
            } else {
                ++waiter;
            }
        }
        if (waiters.empty()) {
            waiting_.erase(found);
        }
    }
    for (http::Responder& responder : due) {
        responder.send(reading.reply);
    }
}

}  // namespace quintarel::coordinator
