#pragma once

#include "coordinator/clock.h"
#include "coordinator/keyed_hash.h"

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quintarel::coordinator {

using namespace std::chrono_literals;

// A budget: up to `burst` at once, then one more every `refill`.
struct QuotaRate {
    unsigned burst = 1;
    std::chrono::seconds refill = 1min;
};

// What one source address may do. A family behind one NAT creating a few rooms, joining a few, and
// mistyping a code now and then stays far below these; a script walking the room codes does not.
struct SourceQuotaLimits {
    QuotaRate roomCreations{10, 3min};
    QuotaRate joins{30, 10s};
    // Room codes asked for that do not exist (404 on a code).
    QuotaRate failedLookups{60, 20s};
    // Sources remembered at once; the least recently seen is forgotten first.
    std::size_t maxSources = 65536;
};

enum class QuotaKind { RoomCreation, Join, FailedLookup };

// Token buckets per source address, kept as the time each bucket is full again (so a bucket costs
// one time point and refills without a timer). Sources whose buckets are all full are forgotten.
class SourceQuotas {
public:
    SourceQuotas(const Clock& clock, SourceQuotaLimits limits);

    // Takes one unit of `kind`; when none is left, takes nothing and returns the wait for the next one.
    std::chrono::seconds take(std::string_view source, QuotaKind kind);
    // Whether one unit is left, without taking it; the wait for the next one when not.
    std::chrono::seconds check(std::string_view source, QuotaKind kind);

    std::size_t sourceCount() const;

private:
    static constexpr std::size_t kKinds = 3;

    struct Entry {
        Clock::TimePoint fullAt[kKinds]{};
        std::list<std::string>::iterator recent;
    };

    std::chrono::seconds use(std::string_view source, QuotaKind kind, bool consume);
    Entry& entryFor(std::string_view source, Clock::TimePoint now);
    void forgetIdle(Clock::TimePoint now);
    const QuotaRate& rate(QuotaKind kind) const;

    const Clock& clock_;
    const SourceQuotaLimits limits_;
    mutable std::mutex mu_;
    // Keyed: sources with many addresses choose their keys.
    std::unordered_map<std::string, Entry, KeyedHash> entries_;
    // Most recently seen first.
    std::list<std::string> recency_;
    Clock::TimePoint lastSweep_{};
};

// The key a peer address is counted under: an IPv4 address as it is, an IPv6 address by its /64, the
// block one home or host usually has.
std::string sourceKey(std::string_view peerAddress);

}  // namespace quintarel::coordinator
