// The relay's half of the room table: which member a datagram comes from and which one it goes to.
//
// 1. A valid hello binds its member to the address and port it came from (acceptHello).
// 2. A datagram from a bound address is read as a WireGuard message (route):
//    - transport data and cookie replies go to the owner of their receiver index (routeByIndex);
//    - an initiation goes to the member whose key its mac1 was made for, tried first against the
//      sender's recent targets and then, when the scan budgets allow it, against everyone
//      (routeInitiation);
//    - a response goes to the initiator owning its receiver index, if made for that one's key
//      (routeResponse).
// 3. A handshake is charged to its sender's and its room's budgets before anything else
//    (startHandshake), and a full scan to the scan budgets before it runs (startScan); the mac1
//    checks run without the lock; the index it announces is recorded under the lock again, for the
//    datagrams that will name it (finishHandshake).
#include "coordinator/room_table.h"

#include "common/encoding.h"
#include "common/logger.h"

#include <algorithm>
#include <iterator>

namespace quintarel::coordinator {

std::expected<void, HelloRefusal> RoomTable::acceptHello(const Endpoint& from, const Hello& hello) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(hello.code);
    Room* room = findRoom(hello.code, now);
    if (room == nullptr) {
        return std::unexpected(HelloRefusal::UnknownRoom);
    }
    Member* member = nullptr;
    if (hello.role == kRoleHost) {
        member = room->host.pubkey == hello.pubkey ? &room->host : nullptr;
    } else if (hello.role == kRoleClient) {
        auto client = std::ranges::find(room->clients, hello.pubkey, &Member::pubkey);
        member = client != room->clients.end() ? &*client : nullptr;
    }
    if (member == nullptr) {
        return std::unexpected(HelloRefusal::NotAMember);
    }
    if (!tokenMatches(member->udpTokenHash, hello.udpToken)) {
        return std::unexpected(HelloRefusal::BadToken);
    }
    if (member->relayEndpoint == from) {
        member->lastSeen = now;
        share(*room, now);
        return {};
    }
    if (auto previous = senders_.find(from); previous != senders_.end()) {
        // Another member has this address and port. A live one keeps it: a hello can be sent from a
        // forged address. A silent one lost it to a NAT that reused the mapping.
        Room* otherRoom = findRoom(previous->second.code, now);
        Member* other = otherRoom != nullptr ? findMember(*otherRoom, previous->second.id) : nullptr;
        if (other != nullptr && now - other->lastSeen < limits_.liveSenderWindow) {
            return std::unexpected(HelloRefusal::AddressInUse);
        }
        senders_.erase(previous);
        if (other != nullptr) {
            other->relayEndpoint.reset();
            bindingMoved(*otherRoom, *other);
        }
    }
    forgetEndpoint(*member);
    member->relayEndpoint = from;
    member->lastSeen = now;
    senders_[from] = Sender{room->code, member->id};
    bindingMoved(*room, *member);
    logf("[RELAY] Sala {}: {} {} en {}", room->code, hello.role, shortKey(member->pubkey), formatEndpoint(from));
    return {};
}

void RoomTable::bindingMoved(Room& room, const Member& member) {
    // The others' direct paths start from the address the relay sees, so a member that takes them
    // changes the room; a binding of any other member is queued, not waited for: one lost in a crash
    // comes back with the member's next hello.
    if (member.direct) {
        markChanged(room);
    } else {
        persist(room);
    }
}

std::optional<Endpoint> RoomTable::route(const Endpoint& from, std::span<const std::uint8_t> datagram) {
    const std::optional<wireguard::MessageIndexes> message = wireguard::messageIndexes(datagram);
    if (!message) {
        return std::nullopt;
    }
    switch (message->type) {
    case wireguard::MessageType::Initiation:
        return routeInitiation(from, *message, datagram);
    case wireguard::MessageType::Response:
        return routeResponse(from, *message, datagram);
    case wireguard::MessageType::CookieReply:
    case wireguard::MessageType::Transport:
        break;
    }
    return routeByIndex(from, *message);
}

std::optional<Endpoint> RoomTable::routeByIndex(const Endpoint& from, const wireguard::MessageIndexes& message) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    const std::optional<Located> sender = locateSender(from, now);
    if (!sender) {
        return std::nullopt;
    }
    const std::optional<MemberId> owner = sender->room->indexes.lookup(message.receiverIndex, sender->member->id, now);
    if (!owner) {
        return std::nullopt;
    }
    const Member* target = findMember(*sender->room, *owner);
    return target != nullptr ? target->relayEndpoint : std::nullopt;
}

std::optional<Endpoint> RoomTable::routeInitiation(const Endpoint& from, const wireguard::MessageIndexes& message,
                                                   std::span<const std::uint8_t> datagram) {
    const std::optional<HandshakeWork> work = startHandshake(from, message);
    if (!work) {
        return std::nullopt;
    }
    // The initiation names no receiver: its mac1 shows which member's key it was made for. The
    // members this sender reached last are the likeliest, so they are tried first.
    Mac1Check check(mac1_, datagram);
    const auto matches = [&](const Mac1Candidate& candidate) {
        return candidate.id != work->sender && check.madeFor(candidate.key);
    };
    for (MemberId recent : work->recent) {
        if (recent == 0) {
            break;
        }
        auto candidate = std::ranges::lower_bound(*work->candidates, recent, {}, &Mac1Candidate::id);
        if (candidate != work->candidates->end() && candidate->id == recent && matches(*candidate)) {
            return finishHandshake(*work, recent, message.senderIndex);
        }
    }
    // None of them: a full scan, a check for every other member, which the scan budgets must allow.
    if (!startScan(*work, work->candidates->size() - 1)) {
        return std::nullopt;
    }
    for (const Mac1Candidate& candidate : *work->candidates) {
        if (std::ranges::find(work->recent, candidate.id) == work->recent.end() && matches(candidate)) {
            return finishHandshake(*work, candidate.id, message.senderIndex);
        }
    }
    return std::nullopt;
}

std::optional<Endpoint> RoomTable::routeResponse(const Endpoint& from, const wireguard::MessageIndexes& message,
                                                 std::span<const std::uint8_t> datagram) {
    const std::optional<HandshakeWork> work = startHandshake(from, message);
    // A response to the initiator's index must also be made for the initiator's key.
    if (!work || !Mac1Check(mac1_, datagram).madeFor(work->ownerKey)) {
        return std::nullopt;
    }
    return finishHandshake(*work, work->owner, message.senderIndex);
}

auto RoomTable::startHandshake(const Endpoint& from, const wireguard::MessageIndexes& message)
    -> std::optional<HandshakeWork> {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    const std::optional<Located> sender = locateSender(from, now);
    // The budgets are charged before anything is checked, so junk costs its sender as much as a
    // handshake does.
    if (!sender || !sender->room->handshakes.take(sender->member->handshakes, now)) {
        return std::nullopt;
    }
    HandshakeWork work;
    work.code = sender->room->code;
    work.sender = sender->member->id;
    if (message.type == wireguard::MessageType::Response) {
        const std::optional<MemberId> owner =
            sender->room->indexes.lookup(message.receiverIndex, sender->member->id, now);
        const Member* initiator = owner ? findMember(*sender->room, *owner) : nullptr;
        if (initiator == nullptr) {
            return std::nullopt;
        }
        work.owner = initiator->id;
        work.ownerKey = initiator->mac1Key;
    } else {
        work.candidates = sender->room->candidates;
        work.recent = sender->member->recentTargets;
    }
    return work;
}

bool RoomTable::startScan(const HandshakeWork& work, std::size_t checks) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    Room* room = findRoom(work.code, now);
    Member* sender = room != nullptr ? findMember(*room, work.sender) : nullptr;
    return sender != nullptr && scans_.take(sender->scans, room->scanDraw, checks, now);
}

std::optional<Endpoint> RoomTable::finishHandshake(const HandshakeWork& work, MemberId target,
                                                   std::uint32_t senderIndex) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    Room* room = findRoom(work.code, now);
    if (room == nullptr) {
        return std::nullopt;
    }
    Member* sender = findMember(*room, work.sender);
    const Member* receiver = findMember(*room, target);
    if (sender == nullptr || receiver == nullptr || !receiver->relayEndpoint) {
        return std::nullopt;
    }
    // Datagrams naming this index will come from the target; an index another member already holds
    // for that target is refused, and the sender's retry will pick a new one.
    if (!room->indexes.record(senderIndex, target, sender->id, now)) {
        return std::nullopt;
    }
    persistIndex(*room, senderIndex, *receiver, *sender);
    RecentTargets& recent = sender->recentTargets;
    auto known = std::ranges::find(recent, target);
    std::shift_right(recent.begin(), known == recent.end() ? recent.end() : std::next(known), 1);
    recent.front() = target;
    return receiver->relayEndpoint;
}

auto RoomTable::locateSender(const Endpoint& from, Clock::TimePoint now) -> std::optional<Located> {
    sweepExpired(now);
    auto sender = senders_.find(from);
    if (sender == senders_.end()) {
        return std::nullopt;
    }
    Room* room = findRoom(sender->second.code, now);
    if (room == nullptr) {
        return std::nullopt;
    }
    Member* member = findMember(*room, sender->second.id);
    if (member == nullptr) {
        return std::nullopt;
    }
    member->lastSeen = now;
    return Located{room, member};
}

void RoomTable::forgetEndpoint(const Member& member) {
    if (!member.relayEndpoint) {
        return;
    }
    auto sender = senders_.find(*member.relayEndpoint);
    if (sender != senders_.end() && sender->second.id == member.id) {
        senders_.erase(sender);
    }
}

std::size_t RoomTable::indexesOf(std::string_view code, std::string_view pubkey) {
    std::lock_guard lock(mu_);
    Room* room = findRoom(code, clock_.now());
    const Member* member = room != nullptr ? findMember(*room, pubkey) : nullptr;
    return member != nullptr ? room->indexes.ownedBy(member->id) : 0;
}

}  // namespace quintarel::coordinator
