// The room table on a store that several instances share: each keeps every room in memory, as the
// relay routes by it, and applies what the others changed as the store tells it. The store decides
// between instances: a change made on a room that has moved on is refused, and the room then becomes
// what the store holds before the change is tried again (room_table.cpp, `committed`).
#include "coordinator/room_table.h"

#include "common/logger.h"

#include <algorithm>
#include <set>

namespace quintarel::coordinator {

namespace {

// Carries a wall-clock time over to the steady clock by its age: a `wall` 6 s before `wallNow`
// becomes `now` minus 6 s. One ahead of `wallNow` lands after `now`, which is why mergeTimes caps
// the result.
Clock::TimePoint steadyFor(std::chrono::system_clock::time_point wall, Clock::TimePoint now,
                           std::chrono::system_clock::time_point wallNow) {
    return now - std::chrono::duration_cast<Clock::TimePoint::duration>(wallNow - wall);
}

}  // namespace

// The listener keeps a reference to `rooms`, so the table must outlive it. With `refused` true the
// stored room wins even over a local change still pending.
SharedListener applyingTo(RoomTable& rooms) {
    return SharedListener{
        .changed = [&rooms](std::string_view code,
                            const std::optional<StoredRoom>& room) { rooms.applyShared(code, room, false); },
        .refused = [&rooms](std::string_view code,
                            const std::optional<StoredRoom>& room) { rooms.applyShared(code, room, true); },
        .indexRecorded = [&rooms](std::string_view code,
                                  const StoredIndex& entry) { rooms.applySharedIndex(code, entry); },
        .reloaded = [&rooms](const StoredState& state) { rooms.reloadShared(state); }};
}

void RoomTable::applyShared(std::string_view code, const std::optional<StoredRoom>& room, bool refused) {
    std::lock_guard lock(mu_);
    applySharedLocked(code, room, refused);
}

// Applies every stored room, then drops the local ones the store does not hold, all under one
// lock. A room with a pending local change stays, as the store may not have it yet.
void RoomTable::reloadShared(const StoredState& state) {
    std::lock_guard lock(mu_);
    std::set<std::string, std::less<>> held;
    for (const StoredRoom& room : state.rooms) {
        held.insert(room.code);
        applySharedLocked(room.code, room, false);
    }
    for (auto room = rooms_.begin(); room != rooms_.end();) {
        // Taken before dropShared, which erases the room and so invalidates `room`.
        auto next = std::next(room);
        if (!held.contains(room->first) && !pending(room->second)) {
            dropShared(room);
        }
        room = next;
    }
}

// Stored entries name members by public key while the room's indexes go by member id, so both keys
// must be found here or the entry is skipped. It is recorded at this clock's present time, not the
// stored one.
void RoomTable::applySharedIndex(std::string_view code, const StoredIndex& entry) {
    std::lock_guard lock(mu_);
    auto room = rooms_.find(code);
    if (room == rooms_.end() || entry.expires <= clock_.wallNow()) {
        return;
    }
    const Member* sender = findMember(room->second, entry.expectedSender);
    const Member* owner = findMember(room->second, entry.owner);
    if (sender != nullptr && owner != nullptr) {
        room->second.indexes.record(entry.index, sender->id, owner->id, clock_.now());
    }
}

void RoomTable::applySharedLocked(std::string_view code, const std::optional<StoredRoom>& room, bool refused) {
    const Clock::TimePoint now = clock_.now();
    const std::chrono::system_clock::time_point wallNow = clock_.wallNow();
    auto local = rooms_.find(code);
    if (!room) {
        // A room this instance has just made, or changed, may not be in the store yet.
        if (local != rooms_.end() && (refused || !pending(local->second))) {
            dropShared(local);
        }
        return;
    }
    lastChange_ = std::max(lastChange_, room->changeCounter);
    if (local != rooms_.end() &&
        (local->second.host.pubkey != room->host.pubkey || local->second.adminTokenHash != room->adminTokenHash)) {
        // The code was taken again by a new room: the old one is gone.
        if (!refused && pending(local->second)) {
            return;
        }
        dropShared(local);
        local = rooms_.end();
    }
    if (local == rooms_.end()) {
        // A late message about a room removed here would bring it back. After a refusal the
        // store's word stands and the removal is not consulted.
        if (!refused && removedHereSince(code, room->changeCounter, now)) {
            return;
        }
        Room& adopted = adopt(*room, now, wallNow);
        mergeTimes(adopted, *room, now, wallNow);
        logf("[INFO] Sala {}: recibida de otra instancia", adopted.code);
        if (onChange_) {
            onChange_(adopted.code);
        }
        return;
    }
    Room& mine = local->second;
    bool changed = false;
    // With `mine` at counter 7, a message at 7 leaves the members alone, though its times are
    // still merged below. After a refusal the members are replaced whatever the counter, even by a
    // lower one, hence the `!=`.
    if (refused || room->changeCounter > mine.changeCounter) {
        replaceMembers(mine, *room, now);
        changed = mine.changeCounter != room->changeCounter;
        mine.changeCounter = room->changeCounter;
    }
    // mergeTimes stands first so that it runs even when `changed` is already true.
    changed = mergeTimes(mine, *room, now, wallNow) || changed;
    if (changed && onChange_) {
        onChange_(mine.code);
    }
}

void RoomTable::replaceMembers(Room& room, const StoredRoom& stored, Clock::TimePoint now) {
    room.host.name = stored.host.nombre;
    room.host.udpTokenHash = stored.host.udpTokenHash;
    std::vector<Member> clients;
    clients.reserve(stored.clients.size());
    for (const StoredMember& member : stored.clients) {
        auto kept = std::ranges::find(room.clients, member.pubkey, &Member::pubkey);
        if (kept != room.clients.end()) {
            kept->lastOctet = member.lastOctet;
            kept->udpTokenHash = member.udpTokenHash;
            kept->name = member.nombre;
            clients.push_back(std::move(*kept));
            room.clients.erase(kept);
            continue;
        }
        clients.push_back(restored(member, room.handshakes, now));
        room.handshakes.memberJoined(now);
        ++memberCount_;
        Member& added = clients.back();
        const std::optional<Endpoint> endpoint = added.relayEndpoint;
        added.relayEndpoint.reset();
        rebind(room, added, endpoint);
    }
    for (const Member& gone : room.clients) {
        forgetEndpoint(gone);
        room.indexes.forget(gone.id);
        room.handshakes.memberLeft(now);
        --memberCount_;
    }
    // Members are kept in the order of their ids, which the lookups rely on.
    std::ranges::sort(clients, {}, &Member::id);
    room.clients = std::move(clients);
    refreshMembership(room);
}

// Times only move forward, and not past `now`. A relay address is taken over only with a newer
// last-seen time, so an old report cannot undo a newer binding. The result tells whether an
// address changed; newer times alone give false.
bool RoomTable::mergeTimes(Room& room, const StoredRoom& stored, Clock::TimePoint now,
                           std::chrono::system_clock::time_point wallNow) {
    room.lastRead = std::max(room.lastRead, std::min(now, steadyFor(stored.lastRead, now, wallNow)));
    bool moved = false;
    const auto merge = [&](const StoredMember& from) {
        Member* member = findMember(room, from.pubkey);
        if (member == nullptr) {
            return;
        }
        const Clock::TimePoint seen = std::min(now, steadyFor(from.lastSeen, now, wallNow));
        if (seen <= member->lastSeen) {
            return;
        }
        member->lastSeen = seen;
        if (member->relayEndpoint != from.relayEndpoint) {
            rebind(room, *member, from.relayEndpoint);
            moved = true;
        }
    };
    merge(stored.host);
    std::ranges::for_each(stored.clients, merge);
    return moved;
}

// Keeps relayEndpoint and senders_ in step; without an endpoint the member is just left unbound.
void RoomTable::rebind(Room& room, Member& member, const std::optional<Endpoint>& endpoint) {
    forgetEndpoint(member);
    member.relayEndpoint = endpoint;
    if (!endpoint) {
        return;
    }
    if (auto previous = senders_.find(*endpoint); previous != senders_.end() && previous->second.id != member.id) {
        // The store's binding is the more recent: whoever held the address here lost it.
        if (auto other = rooms_.find(previous->second.code); other != rooms_.end()) {
            if (Member* holder = findMember(other->second, previous->second.id)) {
                holder->relayEndpoint.reset();
            }
        }
    }
    senders_[*endpoint] = Sender{room.code, member.id};
}

// Endpoints are forgotten while the members still exist, and the code is copied because the erase
// destroys the key that onChange_ needs. The 1 in the count is the host.
void RoomTable::dropShared(Rooms::iterator room) {
    forgetEndpoint(room->second.host);
    for (const Member& client : room->second.clients) {
        forgetEndpoint(client);
    }
    logf("[INFO] Sala {} cerrada en otra instancia", room->first);
    memberCount_ -= 1 + room->second.clients.size();
    const std::string code = room->first;
    rooms_.erase(room);
    if (onChange_) {
        onChange_(code);
    }
}

// A local change still waits for the store: lastTicket 12 is pending while the store has committed
// up to 11, and no longer at 12.
bool RoomTable::pending(const Room& room) const {
    return store_ != nullptr && room.lastTicket > store_->committedUpTo();
}

// With a removal remembered at counter 40, a message at 38 within kRemovalMemory is held back. One
// at 41, or one that comes after that time, erases the memory and lets the room in.
bool RoomTable::removedHereSince(std::string_view code, std::uint64_t changeCounter, Clock::TimePoint now) {
    auto removal = recentRemovals_.find(code);
    if (removal == recentRemovals_.end()) {
        return false;
    }
    if (changeCounter <= removal->second.changeCounter && now - removal->second.at <= kRemovalMemory) {
        return true;
    }
    recentRemovals_.erase(removal);
    return false;
}

}  // namespace quintarel::coordinator
