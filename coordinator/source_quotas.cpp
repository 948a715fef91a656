/*
 * Meters each source's actions with one time point per bucket instead of a counter. Consuming or
 * not, a request takes one path under the mutex: sweep idle sources, find or make the entry, then
 * compare times. The map and the recency list hold the same keys, and each entry points at its
 * list node, so both must change together. A separate function turns a peer address into a key.
 */
#include "coordinator/source_quotas.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace quintarel::coordinator {

namespace {

constexpr auto kSweepPeriod = 1min;

}  // namespace

SourceQuotas::SourceQuotas(const Clock& clock, SourceQuotaLimits limits) : clock_(clock), limits_(limits) {}

const QuotaRate& SourceQuotas::rate(QuotaKind kind) const {
    switch (kind) {
    case QuotaKind::RoomCreation:
        return limits_.roomCreations;
    case QuotaKind::Join:
        return limits_.joins;
    case QuotaKind::FailedLookup:
        break;
    }
    return limits_.failedLookups;
}

std::chrono::seconds SourceQuotas::take(std::string_view source, QuotaKind kind) {
    return use(source, kind, true);
}

std::chrono::seconds SourceQuotas::check(std::string_view source, QuotaKind kind) {
    return use(source, kind, false);
}

std::chrono::seconds SourceQuotas::use(std::string_view source, QuotaKind kind, bool consume) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    // The sweep comes before the lookup, since a later one could erase the very entry in use.
    forgetIdle(now);
    Entry& entry = entryFor(source, now);
    const QuotaRate& budget = rate(kind);
    const auto refill = std::chrono::duration_cast<Clock::TimePoint::duration>(budget.refill);
    Clock::TimePoint& fullAt = entry.fullAt[static_cast<std::size_t>(kind)];
    // A time already past means a full bucket; starting from now keeps idle time from saving up
    // more than one burst.
    const Clock::TimePoint start = std::max(fullAt, now);
    // Taking one more must leave the bucket full again no later than a whole burst from now.
    const Clock::TimePoint limit = now + refill * static_cast<int>(budget.burst);
    // With a burst of 10 and a refill of 3 minutes, the tenth take at one instant ends at now + 30
    // min, which is just allowed; the eleventh would end at now + 33 min, so it is told to wait 3
    // min.
    if (start + refill > limit) {
        return std::max(std::chrono::ceil<std::chrono::seconds>(start + refill - limit), std::chrono::seconds(1));
    }
    if (consume) {
        fullAt = start + refill;
    }
    return std::chrono::seconds::zero();
}

SourceQuotas::Entry& SourceQuotas::entryFor(std::string_view source, Clock::TimePoint now) {
    std::string key(source);
    auto found = entries_.find(key);
    if (found != entries_.end()) {
        // Splicing moves the list node without invalidating the iterator stored in the entry.
        recency_.splice(recency_.begin(), recency_, found->second.recent);
        return found->second;
    }
    if (entries_.size() >= limits_.maxSources && !recency_.empty()) {
        // The map entry goes first, as its key is read from the list node. What that source had
        // spent is forgotten with it.
        entries_.erase(recency_.back());
        recency_.pop_back();
    }
    recency_.push_front(key);
    Entry& entry = entries_[std::move(key)];
    entry.recent = recency_.begin();
    std::fill(std::begin(entry.fullAt), std::end(entry.fullAt), now);
    return entry;
}

void SourceQuotas::forgetIdle(Clock::TimePoint now) {
    if (now - lastSweep_ < kSweepPeriod) {
        return;
    }
    lastSweep_ = now;
    for (auto it = recency_.begin(); it != recency_.end();) {
        const Entry& entry = entries_.at(*it);
        // With every bucket full, the entry acts like a new one from entryFor(), so erasing it
        // changes no answer.
        if (std::all_of(std::begin(entry.fullAt), std::end(entry.fullAt), [&](auto t) { return t <= now; })) {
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

std::string sourceKey(std::string_view peerAddress) {
    const std::string text(peerAddress);
    std::array<unsigned char, 16> bytes{};
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return text;
    }
    // An IPv4-mapped address gets the key of the plain IPv4 address, so both spellings share one
    // budget.
    const bool mappedIpv4 = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                            bytes[10] == 0xff && bytes[11] == 0xff;
    if (mappedIpv4) {
        char v4[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4);
        return v4;
    }
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char prefix[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), prefix, sizeof prefix);
    return std::string(prefix) + "/64";
}

}  // namespace quintarel::coordinator
