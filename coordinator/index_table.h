#pragma once

#include "coordinator/clock.h"
#include "coordinator/keyed_hash.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace quintarel::coordinator {

// Names one member for the lifetime of the service; never reused, so a stale id finds nobody.
using MemberId = std::uint32_t;

// The receiver indexes that the members of one room announced in their handshakes. An entry is keyed
// by the index and by the member expected to send datagrams naming it (the handshake's target), and
// leads to the member that announced it (its owner): datagrams naming index r from S go to the owner
// of (r, S) only, so an index another member announced for a different peer never captures them.
//
// An entry lives while it is used and goes after `lifetime` without use. Entries are never taken over
// across owners: a colliding announcement is refused. Each owner holds at most `quota` entries; past
// it, that owner's own least recently used entry makes room, so a member announcing indexes in a loop
// only ever evicts its own. Not thread-safe: the room table's lock guards it.
class IndexTable {
public:
    IndexTable(std::chrono::seconds lifetime, std::size_t quota);

    // False, changing nothing, when another owner holds (index, expectedSender).
    bool record(std::uint32_t index, MemberId expectedSender, MemberId owner, Clock::TimePoint now);

    // The owner of (index, sender), refreshing the entry; none when unknown or aged out.
    std::optional<MemberId> lookup(std::uint32_t index, MemberId sender, Clock::TimePoint now);

    // Drops every entry `member` announced or was expected to send.
    void forget(MemberId member);

    // Drops every entry unused for `lifetime`.
    void dropAged(Clock::TimePoint now);

    // A new quota for each owner; one above it loses its oldest entries as it records new ones.
    void setQuota(std::size_t quota) { quota_ = quota == 0 ? 1 : quota; }

    std::size_t size() const { return entries_.size(); }
    std::size_t ownedBy(MemberId owner) const;

private:
    using Key = std::uint64_t;
    // One owner's keys, most recently used first.
    using Order = std::list<Key>;

    struct Entry {
        MemberId owner;
        Clock::TimePoint lastUsed;
        Order::iterator position;
    };

    static Key keyOf(std::uint32_t index, MemberId expectedSender) {
        return static_cast<Key>(index) << 32 | expectedSender;
    }
    // Keyed: a key's upper half is a receiver index of the sender's choosing.
    using Entries = std::unordered_map<Key, Entry, KeyedHash>;

    void erase(Entries::iterator entry);
    void dropAgedOf(MemberId owner, Clock::TimePoint now);

    std::chrono::seconds lifetime_;
    std::size_t quota_;
    Entries entries_;
    std::unordered_map<MemberId, Order> byOwner_;
};

}  // namespace quintarel::coordinator
