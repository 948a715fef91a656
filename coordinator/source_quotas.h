#pragma once

#include "common/token_bucket.h"
#include "common/clock.h"
#include "coordinator/keyed_hash.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quintarel::coordinator {

using namespace std::chrono_literals;

// What one source address may do. A family behind one NAT creating a few rooms, joining a few, and
// mistyping a code now and then stays far below these; a script walking the room codes does not.
struct SourceQuotaLimits {
    TokenRate roomCreations{3min, 10};
    TokenRate joins{10s, 30};
    // Room codes asked for that do not exist (404 on a code), counted by sourceKey.
    TokenRate failedLookups{20s, 60};
    // The same counted by lookupSourceKey as well: a miss needs a unit of both, so that the /64s of
    // one IPv6 customer walk the codes no faster than sixteen sources, yet one of them alone cannot
    // use up what its neighbours have.
    TokenRate failedLookupsPerBlock{1250ms, 960};
    // Failed look-ups of all sources together. A source walking the codes now (it missed at least
    // twice within its own refill) needs one of these too, so that many sources walking together get
    // no more than this; a source that missed once, such as a member whose old room closed, is
    // answered like one that never missed.
    TokenRate failedLookupsInAll{1s, 600};
    // Sources remembered at once; past it the least recently seen is forgotten, and what it still owes
    // is kept apart, in as many places, until it comes back.
    std::size_t maxSources = 65536;
};

enum class QuotaKind { RoomCreation, Join, FailedLookup };

// A token bucket per source address and kind, and one of failed look-ups for the whole service.
// Sources whose buckets are all full are forgotten; one forgotten while it owes resumes its debt.
class SourceQuotas {
public:
    SourceQuotas(const Clock& clock, SourceQuotaLimits limits);

    // Takes one unit of `kind`; when none is left, takes nothing and returns the wait for the next one.
    std::chrono::seconds take(std::string_view source, QuotaKind kind);
    // Whether one unit is left, without taking it; the wait for the next one when not.
    std::chrono::seconds check(std::string_view source, QuotaKind kind);
    // A failed look-up counted under its source and the block the source lies in (lookupSourceKey);
    // a block equal to the source is counted once.
    std::chrono::seconds takeLookup(std::string_view source, std::string_view block);
    std::chrono::seconds checkLookup(std::string_view source, std::string_view block);

    std::size_t sourceCount() const;

private:
    // The kinds, then the failed look-ups of a block.
    static constexpr std::size_t kKinds = 4;
    static constexpr std::size_t kBlockLookups = 3;

    using Buckets = std::array<TokenBucket, kKinds>;

    struct Entry {
        Buckets buckets;
        std::list<std::string>::iterator recent;
    };
    // What a source forgot while it owed, under a keyed hash of the source: the last one forgotten
    // into a place takes it.
    struct Debt {
        std::size_t fingerprint;
        Buckets buckets;
    };

    std::chrono::seconds use(std::string_view source, QuotaKind kind, bool consume);
    std::chrono::seconds useLookup(std::string_view source, std::string_view block, bool consume);
    // Whether a source's failed look-ups lack two units or more: it is walking the codes now.
    bool walking(const TokenBucket& lookups, Clock::TimePoint now) const;
    Entry& entryFor(std::string_view source, Clock::TimePoint now);
    void forgetLeastRecent(Clock::TimePoint now);
    // The buckets a source starts with: those it owed when it was forgotten, or full ones.
    Buckets bucketsFor(const std::string& source);
    void forgetIdle(Clock::TimePoint now);
    static bool owes(const Entry& entry, Clock::TimePoint now);

    const Clock& clock_;
    const SourceQuotaLimits limits_;
    mutable std::mutex mu_;
    // Keyed: sources with many addresses choose their keys.
    std::unordered_map<std::string, Entry, KeyedHash> entries_;
    // Most recently seen first.
    std::list<std::string> recency_;
    // Made at the first source forgotten while it owed.
    std::vector<std::optional<Debt>> debts_;
    KeyedHash fingerprint_;
    TokenBucket failedLookupsInAll_;
    Clock::TimePoint lastSweep_{};
};

// The key a peer address is counted under: an IPv4 address as it is, an IPv6 address by its /64, the
// block one home or host usually has.
std::string sourceKey(std::string_view peerAddress);

// The block failed look-ups are also counted under: an IPv6 address by its /48, the block a tunnel
// broker or a provider hands out at once, so that the /64s of one customer share one bound.
std::string lookupSourceKey(std::string_view peerAddress);

}  // namespace quintarel::coordinator
