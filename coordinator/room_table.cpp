#include "coordinator/room_table.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "common/sodium.h"

#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <array>
#include <cctype>
#include <utility>

namespace quintarel::coordinator {

namespace {

constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kCodeLength = 4;
constexpr std::uint8_t kHostOctet = 1;
constexpr std::uint8_t kLastGuestOctet = 254;
constexpr std::size_t kTokenBytes = 32;
constexpr auto kSweepPeriod = 1min;

}  // namespace

std::optional<std::string> normalizeCode(std::string_view code) {
    if (code.size() != kCodeLength) {
        return std::nullopt;
    }
    std::string normal;
    for (char c : code) {
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (kCodeAlphabet.find(upper) == std::string_view::npos) {
            return std::nullopt;
        }
        normal.push_back(upper);
    }
    return normal;
}

namespace {

// Public keys may appear in logs, shortened; tokens never do.
std::string_view shortKey(std::string_view pubkey) {
    return pubkey.substr(0, 8);
}

std::string newToken() {
    return toHex(randomBytes(kTokenBytes));
}

ApiError roomNotFound() {
    return {404, "Sala no encontrada"};
}

ApiError memberNotFound() {
    return {404, "Miembro no encontrado en la sala"};
}

ApiError tooManyMembers() {
    return {503, "El servidor tiene demasiados jugadores conectados; inténtalo más tarde"};
}

// Guests take 10.99.0.2 to 10.99.0.254, so no room can hold more than 253.
RoomLimits withinAddressRange(RoomLimits limits) {
    limits.maxGuests = std::min<std::size_t>(limits.maxGuests, kLastGuestOctet - kHostOctet);
    return limits;
}

}  // namespace

std::string virtualIpFor(std::uint8_t lastOctet) {
    return "10.99.0." + std::to_string(lastOctet);
}

RoomTable::RoomTable(const Clock& clock, RoomLimits limits)
    : clock_(clock), limits_(withinAddressRange(limits)), lastSweep_(clock.now()) {
    ensureSodium();
}

ApiResult<CreatedRoom> RoomTable::create(const PlayerInfo& host) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation({});
    if (rooms_.size() >= limits_.maxRooms) {
        return std::unexpected(ApiError{503, "Demasiadas salas activas; inténtalo más tarde"});
    }
    if (memberCount_ >= limits_.maxMembers) {
        return std::unexpected(tooManyMembers());
    }
    const std::string code = freshCode();
    Room room{code, newToken(), now, now, ++lastChange_, makeMember(host, kHostOctet, now), {},
              IndexTable(limits_.indexLifetime, limits_.indexesPerMember), nullptr, TokenBucket{}};
    room.handshakes = TokenBucket{roomHandshakeBurst(room), now};
    refreshMembership(room);
    CreatedRoom created{code, virtualIpFor(kHostOctet), room.adminToken, room.host.udpToken};
    rooms_.emplace(code, std::move(room));
    ++memberCount_;
    logf("[INFO] Sala {} creada por {} ({})", code, shortKey(host.pubkey), created.virtualIp);
    return created;
}

ApiResult<JoinedRoom> RoomTable::join(std::string_view code, const PlayerInfo& guest) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    if (room->host.pubkey == guest.pubkey) {
        return std::unexpected(ApiError{409, "Esa clave es la del Host de la sala"});
    }
    if (findMember(*room, guest.pubkey) != nullptr) {
        // Handing out the member's UDP token again would let anyone who read the public key from the
        // room state rebind that member's relay address.
        return std::unexpected(ApiError{409, "Esa clave ya está en la sala; sal de ella antes de volver a unirte"});
    }
    const std::optional<std::uint8_t> octet = freeOctet(*room);
    if (room->clients.size() >= limits_.maxGuests || !octet) {
        return std::unexpected(ApiError{409, "Sala llena: una sala admite hasta 253 invitados además del Host"});
    }
    if (memberCount_ >= limits_.maxMembers) {
        return std::unexpected(tooManyMembers());
    }
    room->clients.push_back(makeMember(guest, *octet, now));
    ++memberCount_;
    // The newcomer brings its share of the room's handshake budget for its first handshakes.
    refill(room->handshakes, roomHandshakesPerSecond(*room), roomHandshakeBurst(*room), now);
    room->handshakes.tokens =
        std::min(roomHandshakeBurst(*room), room->handshakes.tokens + limits_.roomHandshakeBurstPerMember);
    room->lastRead = now;
    refreshMembership(*room);
    markChanged(*room);
    const Member& added = room->clients.back();
    logf("[INFO] Sala {}: {} se une ({})", room->code, shortKey(added.pubkey), virtualIpFor(added.lastOctet));
    return JoinedRoom{room->code, virtualIpFor(added.lastOctet), added.udpToken, view(room->host)};
}

ApiResult<RoomView> RoomTable::state(std::string_view code) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    room->lastRead = now;
    RoomView state{view(room->host), {}, room->cambios};
    state.clientes.reserve(room->clients.size());
    for (const Member& client : room->clients) {
        state.clientes.push_back(view(client));
    }
    return state;
}

ApiResult<std::uint64_t> RoomTable::cambiosOf(std::string_view code) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    room->lastRead = now;
    return room->cambios;
}

ApiResult<void> RoomTable::leave(std::string_view code, std::string_view pubkey, const Requester& from) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    const Member* member = findMember(*room, pubkey);
    if (member == nullptr) {
        return std::unexpected(memberNotFound());
    }
    const bool fromBinding =
        member->relayEndpoint && from.address && member->relayEndpoint->address == from.address->address;
    if (member->source != from.source && !fromBinding) {
        return std::unexpected(ApiError{403, "Solo el propio miembro, desde su conexión, puede salir de la sala"});
    }
    if (member == &room->host) {
        removeRoom(rooms_.find(room->code), "el Host salió");
        return {};
    }
    logf("[INFO] Sala {}: {} sale de la sala", room->code, shortKey(pubkey));
    removeClient(*room, room->clients.begin() + (member - room->clients.data()));
    return {};
}

auto RoomTable::findAdministeredRoom(std::string_view code, std::string_view adminToken, Clock::TimePoint now)
    -> ApiResult<Room*> {
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    if (!constantTimeEquals(room->adminToken, adminToken)) {
        return std::unexpected(ApiError{403, "Token de administrador inválido"});
    }
    return room;
}

ApiResult<void> RoomTable::close(std::string_view code, std::string_view adminToken) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    auto found = findAdministeredRoom(code, adminToken, now);
    if (!found) {
        return std::unexpected(found.error());
    }
    Room* room = *found;
    removeRoom(rooms_.find(room->code), "cerrada por el Host");
    return {};
}

ApiResult<void> RoomTable::expel(std::string_view code, std::string_view adminToken, std::string_view pubkey) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = startOperation(code);
    auto found = findAdministeredRoom(code, adminToken, now);
    if (!found) {
        return std::unexpected(found.error());
    }
    Room* room = *found;
    if (room->host.pubkey == pubkey) {
        return std::unexpected(ApiError{400, "El Host no puede expulsarse a sí mismo"});
    }
    auto client = std::ranges::find(room->clients, pubkey, &Member::pubkey);
    if (client == room->clients.end()) {
        return std::unexpected(memberNotFound());
    }
    logf("[EXPLUSION] Sala {}: {} expulsado por el Host", room->code, shortKey(pubkey));
    removeClient(*room, client);
    return {};
}

std::expected<void, HelloRefusal> RoomTable::acceptHello(const PeerAddress& from, const Hello& hello) {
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
    if (!constantTimeEquals(member->udpToken, hello.udpToken)) {
        return std::unexpected(HelloRefusal::BadToken);
    }
    if (member->relayEndpoint == from) {
        member->lastSeen = now;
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
        }
    }
    forgetEndpoint(*member);
    member->relayEndpoint = from;
    member->lastSeen = now;
    senders_[from] = Sender{room->code, member->id};
    logf("[RELAY] Sala {}: {} {} en {}", room->code, hello.role, shortKey(member->pubkey), endpointOf(from).text());
    return {};
}

std::optional<PeerAddress> RoomTable::route(const PeerAddress& from, std::span<const std::uint8_t> datagram) {
    const std::optional<WireGuardMessage> message = parseWireGuardMessage(datagram);
    if (!message) {
        return std::nullopt;
    }
    switch (message->type) {
    case MessageType::HandshakeInitiation:
        return routeInitiation(from, *message, datagram);
    case MessageType::HandshakeResponse:
        return routeResponse(from, *message, datagram);
    case MessageType::CookieReply:
    case MessageType::TransportData:
        break;
    }
    return routeByIndex(from, *message);
}

std::optional<PeerAddress> RoomTable::routeByIndex(const PeerAddress& from, const WireGuardMessage& message) {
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

std::optional<PeerAddress> RoomTable::routeInitiation(const PeerAddress& from, const WireGuardMessage& message,
                                                      std::span<const std::uint8_t> datagram) {
    HandshakeWork work;
    {
        std::lock_guard lock(mu_);
        const Clock::TimePoint now = clock_.now();
        const std::optional<Located> sender = locateHandshakeSender(from, now);
        if (!sender) {
            return std::nullopt;
        }
        work.code = sender->room->code;
        work.sender = sender->member->id;
        work.candidates = sender->room->candidates;
        work.recent = sender->member->recentTargets;
    }
    // The initiation names no receiver: its mac1 shows which member's key it was made for. The
    // members this sender reached last are the likeliest, so they are tried first.
    const auto matches = [&](const Mac1Candidate& candidate) {
        return candidate.id != work.sender && mac1Matches(candidate.key, datagram);
    };
    for (MemberId recent : work.recent) {
        if (recent == 0) {
            break;
        }
        auto candidate = std::ranges::find(*work.candidates, recent, &Mac1Candidate::id);
        if (candidate != work.candidates->end() && matches(*candidate)) {
            return finishHandshake(work, recent, message.senderIndex);
        }
    }
    for (const Mac1Candidate& candidate : *work.candidates) {
        if (std::ranges::find(work.recent, candidate.id) == work.recent.end() && matches(candidate)) {
            return finishHandshake(work, candidate.id, message.senderIndex);
        }
    }
    return std::nullopt;
}

std::optional<PeerAddress> RoomTable::routeResponse(const PeerAddress& from, const WireGuardMessage& message,
                                                    std::span<const std::uint8_t> datagram) {
    HandshakeWork work;
    {
        std::lock_guard lock(mu_);
        const Clock::TimePoint now = clock_.now();
        const std::optional<Located> sender = locateHandshakeSender(from, now);
        if (!sender) {
            return std::nullopt;
        }
        const std::optional<MemberId> owner =
            sender->room->indexes.lookup(message.receiverIndex, sender->member->id, now);
        const Member* initiator = owner ? findMember(*sender->room, *owner) : nullptr;
        if (initiator == nullptr) {
            return std::nullopt;
        }
        work.code = sender->room->code;
        work.sender = sender->member->id;
        work.owner = initiator->id;
        work.ownerKey = initiator->mac1Key;
    }
    // A response to the initiator's index must also be made for the initiator's key.
    if (!mac1Matches(work.ownerKey, datagram)) {
        return std::nullopt;
    }
    return finishHandshake(work, work.owner, message.senderIndex);
}

std::optional<PeerAddress> RoomTable::finishHandshake(const HandshakeWork& work, MemberId target,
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
    RecentTargets& recent = sender->recentTargets;
    auto known = std::ranges::find(recent, target);
    std::shift_right(recent.begin(), known == recent.end() ? recent.end() : std::next(known), 1);
    recent.front() = target;
    return receiver->relayEndpoint;
}

auto RoomTable::locateSender(const PeerAddress& from, Clock::TimePoint now) -> std::optional<Located> {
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

void RoomTable::refill(TokenBucket& bucket, double perSecond, double burst, Clock::TimePoint now) {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(burst, bucket.tokens + std::max(0.0, elapsed) * perSecond);
    bucket.refilled = now;
}

double RoomTable::roomHandshakeBurst(const Room& room) const {
    return limits_.handshakeBurst + limits_.roomHandshakeBurstPerMember * static_cast<double>(1 + room.clients.size());
}

double RoomTable::roomHandshakesPerSecond(const Room& room) const {
    return limits_.handshakesPerSecond +
           limits_.roomHandshakesPerSecondPerMember * static_cast<double>(1 + room.clients.size());
}

auto RoomTable::locateHandshakeSender(const PeerAddress& from, Clock::TimePoint now) -> std::optional<Located> {
    std::optional<Located> sender = locateSender(from, now);
    if (!sender || !takeHandshakeToken(*sender->room, *sender->member, now)) {
        return std::nullopt;
    }
    return sender;
}

bool RoomTable::takeHandshakeToken(Room& room, Member& member, Clock::TimePoint now) const {
    refill(member.handshakes, limits_.handshakesPerSecond, limits_.handshakeBurst, now);
    refill(room.handshakes, roomHandshakesPerSecond(room), roomHandshakeBurst(room), now);
    if (member.handshakes.tokens < 1 || room.handshakes.tokens < 1) {
        return false;
    }
    member.handshakes.tokens -= 1;
    room.handshakes.tokens -= 1;
    return true;
}

std::size_t RoomTable::roomCount() const {
    std::lock_guard lock(mu_);
    return rooms_.size();
}

std::size_t RoomTable::memberCount() const {
    std::lock_guard lock(mu_);
    return memberCount_;
}

std::size_t RoomTable::indexesOf(std::string_view code, std::string_view pubkey) {
    std::lock_guard lock(mu_);
    Room* room = findRoom(code, clock_.now());
    const Member* member = room != nullptr ? findMember(*room, pubkey) : nullptr;
    return member != nullptr ? room->indexes.ownedBy(member->id) : 0;
}

Clock::TimePoint RoomTable::startOperation(std::optional<std::string_view> code) {
    const Clock::TimePoint now = clock_.now();
    sweepExpired(now);
    if (!code) {
        return now;
    }
    if (const std::optional<std::string> normal = normalizeCode(*code)) {
        if (auto room = rooms_.find(*normal); room != rooms_.end()) {
            if (const char* reason = expiry(room->second, now)) {
                removeRoom(room, reason);
            }
        }
    }
    return now;
}

const char* RoomTable::expiry(const Room& room, Clock::TimePoint now) const {
    if (now - room.created >= limits_.roomLifetime) {
        return "expirada";
    }
    if (now - room.lastRead >= limits_.roomIdleLifetime) {
        return "abandonada";
    }
    return nullptr;
}

RoomTable::Room* RoomTable::findRoom(std::string_view code, Clock::TimePoint now) {
    const std::optional<std::string> normal = normalizeCode(code);
    if (!normal) {
        return nullptr;
    }
    auto room = rooms_.find(*normal);
    if (room == rooms_.end() || expiry(room->second, now) != nullptr) {
        return nullptr;
    }
    return &room->second;
}

void RoomTable::sweepExpired(Clock::TimePoint now) {
    if (now - lastSweep_ < kSweepPeriod) {
        return;
    }
    lastSweep_ = now;
    for (auto room = rooms_.begin(); room != rooms_.end();) {
        auto next = std::next(room);
        if (const char* reason = expiry(room->second, now)) {
            removeRoom(room, reason);
        } else {
            room->second.indexes.dropAged(now);
        }
        room = next;
    }
}

void RoomTable::removeRoom(Rooms::iterator room, std::string_view reason) {
    forgetEndpoint(room->second.host);
    for (const Member& client : room->second.clients) {
        forgetEndpoint(client);
    }
    logf("[INFO] Sala {} cerrada: {}", room->first, reason);
    memberCount_ -= 1 + room->second.clients.size();
    const std::string code = room->first;
    rooms_.erase(room);
    if (onChange_) {
        onChange_(code);
    }
}

void RoomTable::markChanged(Room& room) {
    room.cambios = ++lastChange_;
    if (onChange_) {
        onChange_(room.code);
    }
}

void RoomTable::setChangeListener(std::function<void(std::string_view code)> listener) {
    std::lock_guard lock(mu_);
    onChange_ = std::move(listener);
}

void RoomTable::removeClient(Room& room, std::vector<Member>::iterator client) {
    forgetEndpoint(*client);
    room.indexes.forget(client->id);
    room.clients.erase(client);
    --memberCount_;
    refreshMembership(room);
    markChanged(room);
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

RoomTable::Member RoomTable::makeMember(const PlayerInfo& player, std::uint8_t lastOctet, Clock::TimePoint now) {
    Member member;
    member.id = ++lastMemberId_;
    member.pubkey = player.pubkey;
    member.mac1Key = mac1KeyFor(player.publicKey);
    member.nombre = player.nombre;
    member.endpoint = player.endpoint;
    member.endpointLocal = player.endpointLocal;
    member.publicIp = player.publicIp;
    member.source = player.source;
    member.lastOctet = lastOctet;
    member.udpToken = newToken();
    member.handshakes = TokenBucket{limits_.handshakeBurst, now};
    return member;
}

void RoomTable::refreshMembership(Room& room) const {
    const std::size_t peers = room.clients.size();
    room.indexes.setQuota(std::clamp(limits_.indexesPerPeer * peers, std::min(limits_.minIndexesPerMember,
                                                                                limits_.indexesPerMember),
                                     limits_.indexesPerMember));
    auto candidates = std::make_shared<std::vector<Mac1Candidate>>();
    candidates->reserve(1 + room.clients.size());
    candidates->push_back({room.host.id, room.host.mac1Key});
    for (const Member& client : room.clients) {
        candidates->push_back({client.id, client.mac1Key});
    }
    room.candidates = std::move(candidates);
}

std::string RoomTable::freshCode() const {
    // With at most `maxRooms` of 36^4 codes taken, a free one turns up within a few draws.
    for (;;) {
        std::string code;
        for (std::size_t i = 0; i < kCodeLength; ++i) {
            code.push_back(kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))]);
        }
        if (!rooms_.contains(code)) {
            return code;
        }
    }
}

std::optional<std::uint8_t> RoomTable::freeOctet(const Room& room) {
    std::array<bool, 256> used{};
    for (const Member& client : room.clients) {
        used[client.lastOctet] = true;
    }
    for (int octet = kHostOctet + 1; octet <= kLastGuestOctet; ++octet) {
        if (!used[static_cast<std::size_t>(octet)]) {
            return static_cast<std::uint8_t>(octet);
        }
    }
    return std::nullopt;
}

RoomTable::Member* RoomTable::findMember(Room& room, std::string_view pubkey) {
    if (room.host.pubkey == pubkey) {
        return &room.host;
    }
    auto client = std::ranges::find(room.clients, pubkey, &Member::pubkey);
    return client != room.clients.end() ? &*client : nullptr;
}

RoomTable::Member* RoomTable::findMember(Room& room, MemberId id) {
    if (room.host.id == id) {
        return &room.host;
    }
    auto client = std::ranges::find(room.clients, id, &Member::id);
    return client != room.clients.end() ? &*client : nullptr;
}

MemberView RoomTable::view(const Member& member) {
    return MemberView{member.pubkey,
                      member.nombre,
                      virtualIpFor(member.lastOctet),
                      member.relayEndpoint ? endpointOf(*member.relayEndpoint).text() : member.endpoint,
                      member.endpointLocal,
                      member.publicIp};
}

}  // namespace quintarel::coordinator
