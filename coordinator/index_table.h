#pragma once

#include "common/clock.h"
#include "coordinator/keyed_hash.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quintarel::coordinator {

// Names one member for the lifetime of the service; never reused, so a stale id finds nobody.
using MemberId = std::uint32_t;

// The entries all rooms' index tables hold beyond each owner's reserved ones: `reservedPerOwner` are
// an owner's own whatever the others hold, and the entries past them come from `capacity`, counted
// for the whole service. Not thread-safe: the room table's lock guards it.
struct SharedIndexes {
    std::size_t reservedPerOwner = 0;
    std::size_t capacity = 0;
    std::size_t used = 0;
};

// The receiver indexes that the members of one room announced in their handshakes. An entry is keyed
// by the index and by the member expected to send datagrams naming it (the handshake's target), and
// leads to the member that announced it (its owner): datagrams naming index r from S go to the owner
// of (r, S) only, so an index another member announced for a different peer never captures them.
//
// An entry lives while it is used and goes after `lifetime` without use. Entries are never taken over
// across owners: a colliding announcement is refused. Each owner holds at most `quota` entries, and
// those past its reserved ones only while the shared ones last; past either, that owner's own least
// recently used entry makes room, so a member announcing indexes in a loop only ever evicts its own.
// Not thread-safe: the room table's lock guards it, and `shared` too, which must outlive the table.
class IndexTable {
public:
    IndexTable(std::chrono::seconds lifetime, std::size_t quota, SharedIndexes& shared);
    ~IndexTable();
    // The moved-from table holds nothing and gives nothing back.
    IndexTable(IndexTable&& other) noexcept;
    IndexTable& operator=(IndexTable&&) = delete;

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
    struct Entry;
    // A node of the table, which stays where it is until erased: entries link to each other directly.
    using Node = std::pair<const Key, Entry>;

    // Kept small, as a full service holds millions: the owner's entries are linked through the
    // entries themselves, most recently used first, and the last use is in whole seconds.
    struct Entry {
        MemberId owner = 0;
        std::uint32_t lastUsed = 0;
        Node* newer = nullptr;
        Node* older = nullptr;
    };
    struct Owned {
        Node* newest = nullptr;
        Node* oldest = nullptr;
        std::size_t count = 0;
    };

    static Key keyOf(std::uint32_t index, MemberId expectedSender) {
        return static_cast<Key>(index) << 32 | expectedSender;
    }
    static std::uint32_t secondsOf(Clock::TimePoint now);
    bool aged(const Entry& entry, Clock::TimePoint now) const;

    // Keyed: a key's upper half is a receiver index of the sender's choosing.
    using Entries = std::unordered_map<Key, Entry, KeyedHash>;

    void link(Owned& owned, Node& node);
    void unlink(Owned& owned, Node& node);
    void use(Node& node, Clock::TimePoint now);
    void erase(Entries::iterator entry);
    void eraseOldest(MemberId owner);
    void dropAgedOf(MemberId owner, Clock::TimePoint now);

    std::chrono::seconds lifetime_;
    std::size_t quota_;
    SharedIndexes* shared_;
    // Of `shared_->used`, what this table's owners hold.
    std::size_t sharedHeld_ = 0;
    Entries entries_;
    std::unordered_map<MemberId, Owned> owners_;
};

}  // namespace quintarel::coordinator
