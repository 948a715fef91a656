/*
 * Keeps two structures in step: `entries_` finds an entry by key, and `byOwner_` lists each
 * owner's keys by last use. An entry stores its own place in that list, so using or erasing it
 * needs no search. Ageing and eviction both work from the back of the list, which relies on `now`
 * not running backwards between calls.
 */
#include "coordinator/index_table.h"

#include <vector>

namespace quintarel::coordinator {

// A quota of zero becomes one, or the eviction loop in `record` would read the back of an empty
// list.
IndexTable::IndexTable(std::chrono::seconds lifetime, std::size_t quota)
    : lifetime_(lifetime), quota_(quota == 0 ? 1 : quota) {}

bool IndexTable::record(std::uint32_t index, MemberId expectedSender, MemberId owner, Clock::TimePoint now) {
    const Key key = keyOf(index, expectedSender);
    if (auto found = entries_.find(key); found != entries_.end()) {
        // An aged entry blocks nobody: it is erased and the key recorded afresh below, whoever
        // held it.
        if (now - found->second.lastUsed >= lifetime_) {
            erase(found);
        } else if (found->second.owner != owner) {
            return false;
        } else {
            found->second.lastUsed = now;
            Order& order = byOwner_[owner];
            // `splice` moves the node itself, so the stored `position` stays valid.
            order.splice(order.begin(), order, found->second.position);
            return true;
        }
    }
    dropAgedOf(owner, now);
    Order& order = byOwner_[owner];
    // With a quota of 3 and three entries, the oldest goes. It loops because `setQuota` may have
    // left the owner several over.
    while (order.size() >= quota_) {
        erase(entries_.find(order.back()));
    }
    order.push_front(key);
    entries_.emplace(key, Entry{owner, now, order.begin()});
    return true;
}

std::optional<MemberId> IndexTable::lookup(std::uint32_t index, MemberId sender, Clock::TimePoint now) {
    auto found = entries_.find(keyOf(index, sender));
    if (found == entries_.end()) {
        return std::nullopt;
    }
    Entry& entry = found->second;
    if (now - entry.lastUsed >= lifetime_) {
        erase(found);
        return std::nullopt;
    }
    entry.lastUsed = now;
    Order& order = byOwner_[entry.owner];
    order.splice(order.begin(), order, entry.position);
    return entry.owner;
}

void IndexTable::forget(MemberId member) {
    // Keys are gathered first because erasing would invalidate the running iteration.
    std::vector<Key> doomed;
    for (const auto& [key, entry] : entries_) {
        // The cast keeps the low 32 bits, the expected sender: index 5 and sender 7 make
        // 0x500000007, which gives 7.
        if (entry.owner == member || static_cast<MemberId>(key) == member) {
            doomed.push_back(key);
        }
    }
    for (Key key : doomed) {
        erase(entries_.find(key));
    }
    // Must come last, as `erase` needs the owner's list.
    byOwner_.erase(member);
}

void IndexTable::dropAged(Clock::TimePoint now) {
    std::vector<MemberId> owners;
    owners.reserve(byOwner_.size());
    for (const auto& [owner, order] : byOwner_) {
        owners.push_back(owner);
    }
    for (MemberId owner : owners) {
        dropAgedOf(owner, now);
    }
    std::erase_if(byOwner_, [](const auto& owner) { return owner.second.empty(); });
}

std::size_t IndexTable::ownedBy(MemberId owner) const {
    auto order = byOwner_.find(owner);
    return order == byOwner_.end() ? 0 : order->second.size();
}

void IndexTable::erase(Entries::iterator entry) {
    // An owner's emptied list stays until the next sweep, so references to it remain valid here.
    byOwner_.find(entry->second.owner)->second.erase(entry->second.position);
    entries_.erase(entry);
}

void IndexTable::dropAgedOf(MemberId owner, Clock::TimePoint now) {
    // An owner's keys are ordered by last use, so its aged entries sit together at the end.
    auto order = byOwner_.find(owner);
    if (order == byOwner_.end()) {
        return;
    }
    while (!order->second.empty()) {
        auto last = entries_.find(order->second.back());
        if (now - last->second.lastUsed < lifetime_) {
            return;
        }
        erase(last);
    }
}

}  // namespace quintarel::coordinator
