/*
 * Meters what a source may do with token buckets that refill over time, and answers with the
 * seconds to wait, zero meaning go ahead. The public calls end in `use` or `useLookup`, which
 * lock, sweep idle entries, find the source's buckets and take from them when asked to. The table
 * is bounded: the least recently seen entry gives way, and what it owes moves to debts_ until it
 * returns. entries_ and recency_ must change together, since an entry holds its own place in the
 * list.
 */
#include "coordinator/source_quotas.h"

#include "common/net/endpoint.h"

#include <algorithm>
#include <optional>

namespace quintarel::coordinator {

namespace {

constexpr auto kSweepPeriod = 1min;

}  // namespace

SourceQuotas::SourceQuotas(const Clock& clock, SourceQuotaLimits limits)
    : clock_(clock), limits_(limits), failedLookupsInAll_(limits.failedLookupsInAll) {}

std::chrono::seconds SourceQuotas::take(std::string_view source, QuotaKind kind) {
    return use(source, kind, true);
}

std::chrono::seconds SourceQuotas::check(std::string_view source, QuotaKind kind) {
    return use(source, kind, false);
}

std::chrono::seconds SourceQuotas::takeLookup(std::string_view source, std::string_view block) {
    return useLookup(source, block, true);
}

std::chrono::seconds SourceQuotas::checkLookup(std::string_view source, std::string_view block) {
    return useLookup(source, block, false);
}

namespace {

// Rounds up, so that a caller who waits the time given finds the unit there: 1.2 s becomes 2 s.
// Zero is kept for no wait at all.
std::chrono::seconds waitToSeconds(std::chrono::nanoseconds wait) {
    if (wait > wait.zero()) {
        return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
    }
    return std::chrono::seconds::zero();
}

}  // namespace

std::chrono::seconds SourceQuotas::use(std::string_view source, QuotaKind kind, bool consume) {
    // Handled before locking, because useLookup takes mu_ itself. The source serves as its own
    // block and is counted once.
    if (kind == QuotaKind::FailedLookup) {
        return useLookup(source, source, consume);
    }
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    forgetIdle(now);
    TokenBucket& bucket = entryFor(source, now).buckets[static_cast<std::size_t>(kind)];
    const std::chrono::seconds wait = waitToSeconds(bucket.wait(now));
    if (consume && wait == wait.zero()) {
        bucket.take(now);
    }
    return wait;
}

std::chrono::seconds SourceQuotas::useLookup(std::string_view source, std::string_view block, bool consume) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    forgetIdle(now);
    TokenBucket& own = entryFor(source, now).buckets[static_cast<std::size_t>(QuotaKind::FailedLookup)];
    // Kept apart from `own` by the table's bound of at least two sources.
    TokenBucket* inBlock = block == source ? nullptr : &entryFor(block, now).buckets[kBlockLookups];
    // The longest wait among the buckets concerned decides before anything is taken, so a look-up
    // that has to wait costs nothing.
    std::chrono::nanoseconds wait = own.wait(now);
    if (inBlock != nullptr) {
        wait = std::max(wait, inBlock->wait(now));
    }
    if (walking(own, now)) {
        wait = std::max(wait, failedLookupsInAll_.wait(now));
    }
    const std::chrono::seconds seconds = waitToSeconds(wait);
    if (consume && seconds == seconds.zero()) {
        own.take(now);
        if (inBlock != nullptr) {
            inBlock->take(now);
        }
        // Every miss the service answers counts against its budget, so that walkers are held back
        // sooner; a source not walking is answered without one.
        failedLookupsInAll_.take(now);
    }
    return seconds;
}

// With a burst of 60 the probe asks for 59 units. One miss leaves 59 and it succeeds; a second
// soon after leaves 58 and it fails, so the source is walking. The probe is a copy, so the real
// bucket keeps its units.
bool SourceQuotas::walking(const TokenBucket& lookups, Clock::TimePoint now) const {
    TokenBucket probe = lookups;
    return !probe.take(std::max(limits_.failedLookups.burst - 1, 0.0), now);
}

SourceQuotas::Entry& SourceQuotas::entryFor(std::string_view source, Clock::TimePoint now) {
    std::string key(source);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        // Splicing moves the node to the front without invalidating the iterator the entry holds.
        recency_.splice(recency_.begin(), recency_, found->second.recent);
        return found->second;
    }
    // Before another source's debt may take the place of this one's.
    const Buckets buckets = bucketsFor(key);
    // Two at least: a look-up holds a source and its block at once.
    if (entries_.size() >= std::max<std::size_t>(limits_.maxSources, 2) && !recency_.empty()) {
        forgetLeastRecent(now);
    }
    recency_.push_front(key);
    return entries_.try_emplace(std::move(key), Entry{buckets, recency_.begin()}).first->second;
}

// The fingerprint picks a place by its remainder and is stored whole, so that bucketsFor can tell
// this source from another that falls into the same place.
void SourceQuotas::forgetLeastRecent(Clock::TimePoint now) {
    auto entry = entries_.find(recency_.back());
    if (owes(entry->second, now)) {
        if (debts_.empty()) {
            debts_.resize(std::max<std::size_t>(limits_.maxSources, 1));
        }
        const std::size_t fingerprint = fingerprint_(std::string_view(entry->first));
        debts_[fingerprint % debts_.size()] = Debt{fingerprint, entry->second.buckets};
    }
    entries_.erase(entry);
    recency_.pop_back();
}

SourceQuotas::Buckets SourceQuotas::bucketsFor(const std::string& source) {
    if (!debts_.empty()) {
        const std::size_t fingerprint = fingerprint_(std::string_view(source));
        std::optional<Debt>& debt = debts_[fingerprint % debts_.size()];
        if (debt && debt->fingerprint == fingerprint) {
            const Buckets owed = debt->buckets;
            // Cleared as it passes to an entry, so that one debt is not resumed twice.
            debt.reset();
            return owed;
        }
    }
    // In the order of QuotaKind, then the block's failed look-ups.
    return Buckets{TokenBucket(limits_.roomCreations), TokenBucket(limits_.joins), TokenBucket(limits_.failedLookups),
                   TokenBucket(limits_.failedLookupsPerBlock)};
}

bool SourceQuotas::owes(const Entry& entry, Clock::TimePoint now) {
    return !std::ranges::all_of(entry.buckets, [&](const TokenBucket& bucket) { return bucket.full(now); });
}

// A sweep visits every entry, so it runs at most once per kSweepPeriod. Dropping an entry with
// full buckets loses nothing, as a new one starts full.
void SourceQuotas::forgetIdle(Clock::TimePoint now) {
    if (now - lastSweep_ < kSweepPeriod) {
        return;
    }
    lastSweep_ = now;
    for (auto it = recency_.begin(); it != recency_.end();) {
        if (!owes(entries_.at(*it), now)) {
            entries_.erase(*it);
            it = recency_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t SourceQuotas::sourceCount() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

namespace {

// An IPv4 address (also an IPv4-mapped one) as it is, an IPv6 one by its first `prefixBytes` bytes.
std::string blockOf(std::string_view peerAddress, std::size_t prefixBytes) {
    // Text without a colon, or that does not parse, becomes the key unchanged.
    const std::optional<IpAddress> address =
        peerAddress.find(':') != std::string_view::npos ? parseIpAddress(peerAddress) : std::nullopt;
    if (!address) {
        return std::string(peerAddress);
    }
    IpAddress block = unmapped(*address);
    if (!block.v6) {
        return formatIpAddress(block);
    }
    std::fill(block.bytes.begin() + static_cast<std::ptrdiff_t>(prefixBytes), block.bytes.end(), 0);
    // The suffix keeps the two block sizes apart in the one table: 8 bytes give "/64" and 6 give
    // "/48".
    return formatIpAddress(block) + "/" + std::to_string(8 * prefixBytes);
}

}  // namespace

std::string sourceKey(std::string_view peerAddress) {
    return blockOf(peerAddress, 8);
}

std::string lookupSourceKey(std::string_view peerAddress) {
    return blockOf(peerAddress, 6);
}

}  // namespace quintarel::coordinator
