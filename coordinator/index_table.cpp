/*
 * Keeps the entries in one hash map and threads each onto its owner's list, ordered by last use,
 * so that eviction and ageing start at the oldest end without a search. record inserts and lookup
 * finds, and both refresh a live hit through use, which keeps that order. Single entries go
 * through erase, which unlinks them and keeps shared_->used and sharedHeld_ in step.
 */
#include "coordinator/index_table.h"

#include <vector>

namespace quintarel::coordinator {

// A quota of 0 becomes 1, since the loop in record would otherwise evict from an owner with
// nothing left.
IndexTable::IndexTable(std::chrono::seconds lifetime, std::size_t quota, SharedIndexes& shared)
    : lifetime_(lifetime), quota_(quota == 0 ? 1 : quota), shared_(&shared) {}

IndexTable::~IndexTable() {
    if (shared_ != nullptr) {
        shared_->used -= sharedHeld_;
    }
}

// Moving the map keeps its nodes in place, so the links between entries stay valid.
IndexTable::IndexTable(IndexTable&& other) noexcept
    : lifetime_(other.lifetime_),
      quota_(other.quota_),
      shared_(std::exchange(other.shared_, nullptr)),
      sharedHeld_(std::exchange(other.sharedHeld_, 0)),
      entries_(std::move(other.entries_)),
      owners_(std::move(other.owners_)) {}

bool IndexTable::record(std::uint32_t index, MemberId expectedSender, MemberId owner, Clock::TimePoint now) {
    const Key key = keyOf(index, expectedSender);
    if (auto found = entries_.find(key); found != entries_.end()) {
        // An aged entry no longer blocks its key, whoever owned it.
        if (aged(found->second, now)) {
            erase(found);
        } else if (found->second.owner != owner) {
            return false;
        } else {
            use(*found, now);
            return true;
        }
    }
    dropAgedOf(owner, now);
    Owned& owned = owners_[owner];
    // Usually one round at most; after setQuota lowers the quota from 8 to 4, an owner of 8 loses
    // five here, and the new entry makes four.
    while (owned.count >= quota_) {
        eraseOldest(owner);
    }
    const bool beyondReserved = owned.count >= shared_->reservedPerOwner;
    // With 2 reserved and the shared entries all used, an owner of 3 drops to 2 and its freed
    // shared entry is taken again below; an owner of 2 drops to 1 and needs none.
    if (beyondReserved && shared_->used >= shared_->capacity) {
        if (owned.count == 0) {
            return false;
        }
        eraseOldest(owner);
    }
    // Erasing may have left the owner below its reserved entries again.
    if (owned.count >= shared_->reservedPerOwner) {
        ++shared_->used;
        ++sharedHeld_;
    }
    Node& node = *entries_.emplace(key, Entry{owner, secondsOf(now), nullptr, nullptr}).first;
    link(owned, node);
    return true;
}

std::optional<MemberId> IndexTable::lookup(std::uint32_t index, MemberId sender, Clock::TimePoint now) {
    auto found = entries_.find(keyOf(index, sender));
    if (found == entries_.end()) {
        return std::nullopt;
    }
    if (aged(found->second, now)) {
        erase(found);
        return std::nullopt;
    }
    use(*found, now);
    return found->second.owner;
}

void IndexTable::forget(MemberId member) {
    std::vector<Key> doomed;
    for (const auto& [key, entry] : entries_) {
        if (entry.owner == member || static_cast<MemberId>(key) == member) {
            doomed.push_back(key);
        }
    }
    // Erased in a second pass, because erasing inside the loop above would invalidate its
    // iterator.
    for (Key key : doomed) {
        erase(entries_.find(key));
    }
    owners_.erase(member);
}

void IndexTable::dropAged(Clock::TimePoint now) {
    std::vector<MemberId> owners;
    owners.reserve(owners_.size());
    for (const auto& [owner, owned] : owners_) {
        owners.push_back(owner);
    }
    for (MemberId owner : owners) {
        dropAgedOf(owner, now);
    }
    std::erase_if(owners_, [](const auto& owner) { return owner.second.count == 0; });
}

std::size_t IndexTable::ownedBy(MemberId owner) const {
    auto owned = owners_.find(owner);
    return owned == owners_.end() ? 0 : owned->second.count;
}

std::uint32_t IndexTable::secondsOf(Clock::TimePoint now) {
    // The steady clock counts from boot: whole seconds fit 32 bits for over a century.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// Counts whole seconds: with a lifetime of 180, an entry last used at second 1000 is aged from
// second 1180 on.
bool IndexTable::aged(const Entry& entry, Clock::TimePoint now) const {
    return static_cast<std::uint32_t>(secondsOf(now) - entry.lastUsed) >= lifetime_.count();
}

void IndexTable::link(Owned& owned, Node& node) {
    node.second.older = owned.newest;
    node.second.newer = nullptr;
    if (owned.newest != nullptr) {
        owned.newest->second.newer = &node;
    } else {
        owned.oldest = &node;
    }
    owned.newest = &node;
    ++owned.count;
}

// Leaves the node's own links as they were; link sets both again when the node is reinserted.
void IndexTable::unlink(Owned& owned, Node& node) {
    Entry& entry = node.second;
    (entry.newer != nullptr ? entry.newer->second.older : owned.newest) = entry.older;
    (entry.older != nullptr ? entry.older->second.newer : owned.oldest) = entry.newer;
    --owned.count;
}

void IndexTable::use(Node& node, Clock::TimePoint now) {
    node.second.lastUsed = secondsOf(now);
    Owned& owned = owners_[node.second.owner];
    if (owned.newest != &node) {
        unlink(owned, node);
        link(owned, node);
    }
}

void IndexTable::erase(Entries::iterator entry) {
    // An owner's emptied record stays until the next sweep, so references to it remain valid here.
    Owned& owned = owners_.find(entry->second.owner)->second;
    unlink(owned, *entry);
    // The count is already lowered: with 2 reserved, going from 3 to 2 gives a shared entry back,
    // from 2 to 1 does not.
    if (owned.count >= shared_->reservedPerOwner) {
        --shared_->used;
        --sharedHeld_;
    }
    entries_.erase(entry);
}

// The owner must hold at least one entry.
void IndexTable::eraseOldest(MemberId owner) {
    erase(entries_.find(owners_.find(owner)->second.oldest->first));
}

void IndexTable::dropAgedOf(MemberId owner, Clock::TimePoint now) {
    // An owner's entries are ordered by last use, so its aged ones sit together at the oldest end.
    auto owned = owners_.find(owner);
    if (owned == owners_.end()) {
        return;
    }
    while (owned->second.oldest != nullptr && aged(owned->second.oldest->second, now)) {
        eraseOldest(owner);
    }
}

}  // namespace quintarel::coordinator
