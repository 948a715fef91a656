#include "coordinator/room_table.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "common/sodium.h"

#include <sodium.h>

#include <algorithm>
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

// Room codes as users type them: four letters or digits; lower case is read as upper case.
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
    sweepExpired();
    if (rooms_.size() >= limits_.maxRooms) {
        return std::unexpected(ApiError{503, "Demasiadas salas activas; inténtalo más tarde"});
    }
    const std::string code = freshCode();
    Room room{code, newToken(), clock_.now(), makeMember(host, kHostOctet), {},
              IndexTable(limits_.indexLifetime, limits_.indexesPerRoom)};
    CreatedRoom created{code, virtualIpFor(kHostOctet), room.adminToken, room.host.udpToken};
    rooms_.emplace(code, std::move(room));
    logf("[INFO] Sala {} creada por {} ({})", code, shortKey(host.pubkey), created.virtualIp);
    return created;
}

ApiResult<JoinedRoom> RoomTable::join(std::string_view code, const PlayerInfo& guest) {
    std::lock_guard lock(mu_);
    sweepExpired();
    Room* room = findRoom(code);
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
    room->clients.push_back(makeMember(guest, *octet));
    const Member& added = room->clients.back();
    logf("[INFO] Sala {}: {} se une ({})", room->code, shortKey(added.pubkey), virtualIpFor(added.lastOctet));
    return JoinedRoom{room->code, virtualIpFor(added.lastOctet), added.udpToken, view(room->host)};
}

ApiResult<RoomView> RoomTable::state(std::string_view code) {
    std::lock_guard lock(mu_);
    sweepExpired();
    Room* room = findRoom(code);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    RoomView state{view(room->host), {}};
    state.clientes.reserve(room->clients.size());
    for (const Member& client : room->clients) {
        state.clientes.push_back(view(client));
    }
    return state;
}

ApiResult<void> RoomTable::leave(std::string_view code, std::string_view pubkey) {
    std::lock_guard lock(mu_);
    sweepExpired();
    Room* room = findRoom(code);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    if (room->host.pubkey == pubkey) {
        removeRoom(rooms_.find(room->code), "el Host salió");
        return {};
    }
    auto client = std::ranges::find(room->clients, pubkey, &Member::pubkey);
    if (client == room->clients.end()) {
        return std::unexpected(memberNotFound());
    }
    logf("[INFO] Sala {}: {} sale de la sala", room->code, shortKey(pubkey));
    removeClient(*room, client);
    return {};
}

auto RoomTable::findAdministeredRoom(std::string_view code, std::string_view adminToken) -> ApiResult<Room*> {
    Room* room = findRoom(code);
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
    sweepExpired();
    auto found = findAdministeredRoom(code, adminToken);
    if (!found) {
        return std::unexpected(found.error());
    }
    Room* room = *found;
    removeRoom(rooms_.find(room->code), "cerrada por el Host");
    return {};
}

ApiResult<void> RoomTable::expel(std::string_view code, std::string_view adminToken, std::string_view pubkey) {
    std::lock_guard lock(mu_);
    sweepExpired();
    auto found = findAdministeredRoom(code, adminToken);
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

std::expected<void, std::string> RoomTable::acceptHello(const UdpEndpoint& from, const Hello& hello) {
    std::lock_guard lock(mu_);
    sweepExpired();
    Room* room = findRoom(hello.code);
    if (room == nullptr) {
        return std::unexpected("sala desconocida");
    }
    Member* member = nullptr;
    if (hello.role == kRoleHost) {
        member = room->host.pubkey == hello.pubkey ? &room->host : nullptr;
    } else if (hello.role == kRoleClient) {
        auto client = std::ranges::find(room->clients, hello.pubkey, &Member::pubkey);
        member = client != room->clients.end() ? &*client : nullptr;
    } else {
        return std::unexpected("rol desconocido");
    }
    if (member == nullptr) {
        return std::unexpected("la clave no es de un " + hello.role + " de la sala");
    }
    if (!constantTimeEquals(member->udpToken, hello.udpToken)) {
        return std::unexpected("token UDP inválido");
    }
    if (member->relayEndpoint == from) {
        return {};
    }
    forgetEndpoint(*member);
    if (auto previous = senders_.find(from); previous != senders_.end()) {
        // Another member had this address and port (a NAT that reused a mapping): it no longer does.
        auto [otherCode, otherKey] = previous->second;
        senders_.erase(previous);
        if (auto other = rooms_.find(otherCode); other != rooms_.end()) {
            if (Member* stale = findMember(other->second, otherKey)) {
                stale->relayEndpoint.reset();
            }
        }
    }
    member->relayEndpoint = from;
    senders_[from] = {room->code, member->pubkey};
    logf("[RELAY] Sala {}: {} {} en {}", room->code, hello.role, shortKey(member->pubkey), from.text());
    return {};
}

std::optional<UdpEndpoint> RoomTable::route(const UdpEndpoint& from, std::span<const std::uint8_t> datagram) {
    std::lock_guard lock(mu_);
    sweepExpired();
    auto sender = senders_.find(from);
    if (sender == senders_.end()) {
        return std::nullopt;
    }
    const auto [code, pubkey] = sender->second;
    Room* room = findRoom(code);
    if (room == nullptr) {
        return std::nullopt;
    }
    const Member* member = findMember(*room, pubkey);
    if (member == nullptr) {
        return std::nullopt;
    }
    return routeWithin(*room, *member, datagram);
}

std::optional<UdpEndpoint> RoomTable::routeWithin(Room& room, const Member& sender,
                                                  std::span<const std::uint8_t> datagram) {
    const std::optional<WireGuardMessage> message = parseWireGuardMessage(datagram);
    if (!message) {
        return std::nullopt;
    }
    const Clock::TimePoint now = clock_.now();
    if (message->type == MessageType::HandshakeInitiation) {
        // The initiation names no receiver index: its mac1 shows which member's key it was made for.
        auto forwardTo = [&](const Member& candidate) -> std::optional<UdpEndpoint> {
            if (candidate.pubkey == sender.pubkey || !candidate.relayEndpoint ||
                !mac1Matches(candidate.mac1Key, datagram)) {
                return std::nullopt;
            }
            room.indexes.record(message->senderIndex, sender.pubkey, now);
            return candidate.relayEndpoint;
        };
        if (auto target = forwardTo(room.host)) {
            return target;
        }
        for (const Member& client : room.clients) {
            if (auto target = forwardTo(client)) {
                return target;
            }
        }
        return std::nullopt;
    }
    const std::optional<std::string> owner = room.indexes.lookup(message->receiverIndex, now);
    if (!owner || *owner == sender.pubkey) {
        return std::nullopt;
    }
    const Member* target = findMember(room, *owner);
    if (target == nullptr || !target->relayEndpoint) {
        return std::nullopt;
    }
    if (message->type == MessageType::HandshakeResponse) {
        room.indexes.record(message->senderIndex, sender.pubkey, now);
    }
    return target->relayEndpoint;
}

std::size_t RoomTable::roomCount() const {
    std::lock_guard lock(mu_);
    return rooms_.size();
}

RoomTable::Room* RoomTable::findRoom(std::string_view code) {
    const std::optional<std::string> normal = normalizeCode(code);
    if (!normal) {
        return nullptr;
    }
    auto room = rooms_.find(*normal);
    if (room == rooms_.end()) {
        return nullptr;
    }
    if (clock_.now() - room->second.created >= limits_.roomLifetime) {
        removeRoom(room, "expirada");
        return nullptr;
    }
    return &room->second;
}

void RoomTable::sweepExpired() {
    const Clock::TimePoint now = clock_.now();
    if (now - lastSweep_ < kSweepPeriod) {
        return;
    }
    lastSweep_ = now;
    for (auto room = rooms_.begin(); room != rooms_.end();) {
        auto next = std::next(room);
        if (now - room->second.created >= limits_.roomLifetime) {
            removeRoom(room, "expirada");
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
    rooms_.erase(room);
}

void RoomTable::removeClient(Room& room, std::vector<Member>::iterator client) {
    forgetEndpoint(*client);
    room.indexes.forget(client->pubkey);
    room.clients.erase(client);
}

void RoomTable::forgetEndpoint(const Member& member) {
    if (!member.relayEndpoint) {
        return;
    }
    auto sender = senders_.find(*member.relayEndpoint);
    if (sender != senders_.end() && sender->second.second == member.pubkey) {
        senders_.erase(sender);
    }
}

RoomTable::Member RoomTable::makeMember(const PlayerInfo& player, std::uint8_t lastOctet) const {
    return Member{player.pubkey, mac1KeyFor(player.publicKey), player.nombre, player.endpoint,
                  player.endpointLocal, player.publicIp, lastOctet, newToken(), std::nullopt};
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

MemberView RoomTable::view(const Member& member) {
    return MemberView{member.pubkey,
                      member.nombre,
                      virtualIpFor(member.lastOctet),
                      member.relayEndpoint ? member.relayEndpoint->text() : member.endpoint,
                      member.endpointLocal,
                      member.publicIp};
}

}  // namespace quintarel::coordinator
