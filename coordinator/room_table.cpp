// The rooms' half of the room table: their life cycle, from creation to expiry, and their members;
// relay_routing.cpp holds the relay's half.
#include "coordinator/room_table.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "common/sodium.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <utility>

namespace quintarel::coordinator {

namespace {

// What a code may hold when it is looked up: any letter or digit, so codes handed out before and by
// other services still work.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// What fresh codes are drawn from: no letter O or I, which read as the digits 0 and 1. The digits stay
// and the letters go because the page turns a typed O into 0 and I into 1; 34^4 codes.
constexpr std::string_view kDrawnAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789";
constexpr std::size_t kCodeLength = 4;
constexpr std::uint8_t kHostOctet = 1;
constexpr std::uint8_t kLastGuestOctet = 254;
constexpr std::size_t kTokenBytes = 32;
constexpr auto kSweepPeriod = 1min;
// How often reads and hellos of a room reach a shared store: well within the idle and silence
// limits, so that no instance takes a room or a guest in use for abandoned.
constexpr auto kShareTimesEvery = 30s;
// A change that another instance's keeps beating is given up, as a busy service would.
constexpr int kCommitAttempts = 5;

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

RoomTable::RoomTable(const Clock& clock, RoomLimits limits, StoreWriter* store, std::string relay)
    : clock_(clock), limits_(withinAddressRange(limits)), store_(store),
      relay_(std::move(relay)), sharedIndexes_{.reservedPerOwner =
                                                   std::min(limits_.minIndexesPerMember, limits_.indexesPerMember),
                                               .capacity = limits_.sharedIndexes,
                                               .used = 0},
      scans_(limits_), lastSweep_(clock.now()) {
    ensureSodium();
}

template <typename Operation>
auto RoomTable::committed(Operation&& operation) {
    for (int attempt = 1;; ++attempt) {
        std::uint64_t own = 0;
        std::uint64_t queued = 0;
        auto result = [&] {
            std::lock_guard lock(mu_);
            const std::uint64_t before = lastTicket_;
            auto done = operation();
            if (lastTicket_ != before) {
                own = lastTicket_;
            }
            // The answer, change or not, tells of the table as it is now, changes still queued included.
            queued = lastTicket_;
            return done;
        }();
        if (own == 0) {
            // A refusal of another request's change is left to that request, which does it again.
            if (queued != 0) {
                store_->waitDone(queued);
            }
            return result;
        }
        // A refused change has already been replaced by what the shared store holds: done again, it
        // sees the other instance's change.
        if (store_->waitCommitted(own)) {
            return result;
        }
        if (attempt == kCommitAttempts) {
            return decltype(result)(std::unexpected(ApiError{503,
                                                             "El servidor está muy ocupado; inténtalo más tarde"}));
        }
    }
}

ApiResult<CreatedRoom> RoomTable::create(const PlayerInfo& host) {
    return committed([&]() -> ApiResult<CreatedRoom> {
        const Clock::TimePoint now = startOperation({});
        if (rooms_.size() >= limits_.maxRooms) {
            return std::unexpected(ApiError{503, "Demasiadas salas activas; inténtalo más tarde"});
        }
        if (memberCount_ >= limits_.maxMembers) {
            return std::unexpected(tooManyMembers());
        }
        const std::string code = freshCode();
        const HandshakeBudget handshakes(limits_);
        const std::string adminToken = newToken();
        const std::string udpToken = newToken();
        Room room{.code = code,
                  .adminTokenHash = hashToken(adminToken),
                  .created = now,
                  .createdWall = clock_.wallNow(),
                  .lastRead = now,
                  .changeCounter = ++lastChange_,
                  .relay = relay_,
                  .host = makeMember(host, kHostOctet, handshakes, udpToken, now),
                  .clients = {},
                  .indexes = IndexTable(limits_.indexLifetime, limits_.indexesPerMember, sharedIndexes_),
                  .candidates = nullptr,
                  .handshakes = handshakes,
                  .scanDraw = scans_.roomDraw(),
                  .lastShared = now,
                  .lastTicket = 0};
        refreshMembership(room);
        CreatedRoom created{code, virtualIpFor(kHostOctet), adminToken, udpToken, relay_};
        persist(rooms_.emplace(code, std::move(room)).first->second, 0);
        ++memberCount_;
        logf("[INFO] Sala {} creada por {} ({})", code, shortKey(host.pubkey), created.virtualIp);
        return created;
    });
}

ApiResult<JoinedRoom> RoomTable::join(std::string_view code, const PlayerInfo& guest) {
    return committed([&]() -> ApiResult<JoinedRoom> {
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
        const std::string udpToken = newToken();
        room->clients.push_back(makeMember(guest, *octet, room->handshakes, udpToken, now));
        ++memberCount_;
        room->handshakes.memberJoined(now);
        room->lastRead = now;
        refreshMembership(*room);
        markChanged(*room);
        const Member& added = room->clients.back();
        logf("[INFO] Sala {}: {} se une ({})", room->code, shortKey(added.pubkey), virtualIpFor(added.lastOctet));
        return JoinedRoom{room->code, virtualIpFor(added.lastOctet), udpToken, view(room->host), room->relay};
    });
}

ApiResult<RoomView> RoomTable::state(std::string_view code) {
    return committed([&]() -> ApiResult<RoomView> {
        const Clock::TimePoint now = startOperation(code);
        Room* room = findRoom(code, now);
        if (room == nullptr) {
            return std::unexpected(roomNotFound());
        }
        room->lastRead = now;
        share(*room, now);
        RoomView state{view(room->host), {}, room->changeCounter, room->relay};
        state.clientes.reserve(room->clients.size());
        for (const Member& client : room->clients) {
            state.clientes.push_back(view(client));
        }
        return state;
    });
}

ApiResult<std::uint64_t> RoomTable::changeCounterOf(std::string_view code) {
    return committed([&]() -> ApiResult<std::uint64_t> {
        const Clock::TimePoint now = startOperation(code);
        Room* room = findRoom(code, now);
        if (room == nullptr) {
            return std::unexpected(roomNotFound());
        }
        room->lastRead = now;
        share(*room, now);
        return room->changeCounter;
    });
}

ApiResult<void> RoomTable::leave(std::string_view code, std::string_view pubkey, const Requester& from) {
    return committed([&]() -> ApiResult<void> {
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
        removeClient(*room, room->clients.begin() + (member - room->clients.data()), now);
        return {};
    });
}

auto RoomTable::findAdministeredRoom(std::string_view code, std::string_view adminToken, Clock::TimePoint now)
    -> ApiResult<Room*> {
    Room* room = findRoom(code, now);
    if (room == nullptr) {
        return std::unexpected(roomNotFound());
    }
    if (!tokenMatches(room->adminTokenHash, adminToken)) {
        return std::unexpected(ApiError{403, "Token de administrador inválido"});
    }
    return room;
}

ApiResult<void> RoomTable::close(std::string_view code, std::string_view adminToken) {
    return committed([&]() -> ApiResult<void> {
        const Clock::TimePoint now = startOperation(code);
        auto found = findAdministeredRoom(code, adminToken, now);
        if (!found) {
            return std::unexpected(found.error());
        }
        Room* room = *found;
        removeRoom(rooms_.find(room->code), "cerrada por el Host");
        return {};
    });
}

ApiResult<void> RoomTable::expel(std::string_view code, std::string_view adminToken, std::string_view pubkey) {
    return committed([&]() -> ApiResult<void> {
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
        removeClient(*room, client, now);
        return {};
    });
}

std::size_t RoomTable::roomCount() const {
    std::lock_guard lock(mu_);
    return rooms_.size();
}

std::size_t RoomTable::memberCount() const {
    std::lock_guard lock(mu_);
    return memberCount_;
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
            } else {
                removeSilentGuests(room->second, now);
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
            removeSilentGuests(room->second, now);
            room->second.indexes.dropAged(now);
        }
        room = next;
    }
}

void RoomTable::removeSilentGuests(Room& room, Clock::TimePoint now) {
    for (auto client = room.clients.begin(); client != room.clients.end();) {
        if (now - client->lastSeen < limits_.silentGuestLifetime) {
            ++client;
            continue;
        }
        logf("[INFO] Sala {}: {} sale de la sala: sin conexión desde hace {} s", room.code, shortKey(client->pubkey),
             std::chrono::duration_cast<std::chrono::seconds>(now - client->lastSeen).count());
        const auto index = client - room.clients.begin();
        removeClient(room, client, now);
        client = room.clients.begin() + index;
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
    const std::uint64_t base = room->second.changeCounter;
    rooms_.erase(room);
    persistRemoval(code, base);
    if (onChange_) {
        onChange_(code);
    }
}

void RoomTable::markChanged(Room& room) {
    const std::uint64_t base = room.changeCounter;
    room.changeCounter = ++lastChange_;
    persist(room, base);
    if (onChange_) {
        onChange_(room.code);
    }
}

void RoomTable::setChangeListener(std::function<void(std::string_view code)> listener) {
    std::lock_guard lock(mu_);
    onChange_ = std::move(listener);
}

void RoomTable::removeClient(Room& room, std::vector<Member>::iterator client, Clock::TimePoint now) {
    forgetEndpoint(*client);
    room.indexes.forget(client->id);
    room.clients.erase(client);
    --memberCount_;
    room.handshakes.memberLeft(now);
    refreshMembership(room);
    markChanged(room);
}

RoomTable::Member RoomTable::makeMember(const PlayerInfo& player, std::uint8_t lastOctet, const HandshakeBudget& budget,
                                        std::string_view udpToken, Clock::TimePoint now) {
    return Member{.id = ++lastMemberId_,
                  .pubkey = player.pubkey,
                  .mac1Key = wireguard::mac1KeyFor(player.publicKey),
                  .name = player.nombre,
                  .endpoint = player.endpoint,
                  .endpointLocal = player.endpointLocal,
                  .publicIp = player.publicIp,
                  .direct = player.direct,
                  .localAddresses = player.localAddresses,
                  .source = player.source,
                  .lastOctet = lastOctet,
                  .udpTokenHash = hashToken(udpToken),
                  .relayEndpoint = std::nullopt,
                  .lastSeen = now,
                  .handshakes = budget.memberBudget(),
                  .scans = scans_.memberShare(),
                  .recentTargets = {}};
}

void RoomTable::restore(const StoredState& state) {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = clock_.now();
    const std::chrono::system_clock::time_point wallNow = clock_.wallNow();
    lastChange_ = std::max(lastChange_, state.lastChange);
    for (const StoredRoom& stored : state.rooms) {
        lastChange_ = std::max(lastChange_, stored.changeCounter);
        const auto age = std::chrono::duration_cast<Clock::TimePoint::duration>(wallNow - stored.created);
        if (age >= limits_.roomLifetime) {
            logf("[INFO] Sala {} cerrada: expirada", stored.code);
            persistRemoval(stored.code, stored.changeCounter);
            continue;
        }
        Room& kept = adopt(stored, now, wallNow);
        if (auto entries = state.indexes.find(kept.code); entries != state.indexes.end()) {
            restoreIndexes(kept, entries->second, now, wallNow);
        }
    }
    if (!state.rooms.empty()) {
        logf("[INFO] Estado recuperado: {} salas, {} jugadores", rooms_.size(), memberCount_);
    }
}

RoomTable::Room& RoomTable::adopt(const StoredRoom& stored, Clock::TimePoint now,
                                  std::chrono::system_clock::time_point wallNow) {
    const auto age = std::chrono::duration_cast<Clock::TimePoint::duration>(wallNow - stored.created);
    const HandshakeBudget handshakes(limits_);
    Room room{.code = stored.code,
              .adminTokenHash = stored.adminTokenHash,
              .created = now - age,
              .createdWall = stored.created,
              .lastRead = now,
              .changeCounter = stored.changeCounter,
              // A store that does not keep it holds rooms placed as this instance places them.
              .relay = stored.relay.empty() ? relay_ : stored.relay,
              .host = restored(stored.host, handshakes, now),
              .clients = {},
              .indexes = IndexTable(limits_.indexLifetime, limits_.indexesPerMember, sharedIndexes_),
              .candidates = nullptr,
              .handshakes = handshakes,
              .scanDraw = scans_.roomDraw(),
              .lastShared = now,
              .lastTicket = 0};
    for (const StoredMember& client : stored.clients) {
        room.clients.push_back(restored(client, handshakes, now));
    }
    refreshMembership(room);
    memberCount_ += 1 + room.clients.size();
    Room& kept = rooms_.emplace(room.code, std::move(room)).first->second;
    const auto bind = [&](Member& member) { rebind(kept, member, member.relayEndpoint); };
    bind(kept.host);
    std::ranges::for_each(kept.clients, bind);
    return kept;
}

void RoomTable::restoreIndexes(Room& room, const std::vector<StoredIndex>& entries, Clock::TimePoint now,
                               std::chrono::system_clock::time_point wallNow) {
    for (const StoredIndex& entry : entries) {
        const Member* expectedSender = findMember(room, entry.expectedSender);
        const Member* owner = findMember(room, entry.owner);
        if (entry.expires > wallNow && expectedSender != nullptr && owner != nullptr) {
            room.indexes.record(entry.index, expectedSender->id, owner->id, now);
        }
    }
}

RoomTable::Member RoomTable::restored(const StoredMember& member, const HandshakeBudget& budget, Clock::TimePoint now) {
    Key publicKey{};
    if (const std::optional<Bytes> key = fromBase64(member.pubkey); key && key->size() == publicKey.size()) {
        std::ranges::copy(*key, publicKey.begin());
    }
    return Member{.id = ++lastMemberId_,
                  .pubkey = member.pubkey,
                  .mac1Key = wireguard::mac1KeyFor(publicKey),
                  .name = member.nombre,
                  .endpoint = member.endpoint,
                  .endpointLocal = member.endpointLocal,
                  .publicIp = member.publicIp,
                  .direct = member.direct,
                  .localAddresses = member.localAddresses,
                  .source = member.source,
                  .lastOctet = member.lastOctet,
                  .udpTokenHash = member.udpTokenHash,
                  .relayEndpoint = member.relayEndpoint,
                  // A restored binding counts as live, so that no hello from elsewhere takes it at once.
                  .lastSeen = now,
                  .handshakes = budget.memberBudget(),
                  .scans = scans_.memberShare(),
                  .recentTargets = {}};
}

StoredMember RoomTable::stored(const Member& member, Clock::TimePoint now,
                               std::chrono::system_clock::time_point wallNow) const {
    return StoredMember{
        .pubkey = member.pubkey,
        .nombre = member.name,
        .endpoint = member.endpoint,
        .endpointLocal = member.endpointLocal,
        .publicIp = member.publicIp,
        .direct = member.direct,
        .localAddresses = member.localAddresses,
        .source = member.source,
        .lastOctet = member.lastOctet,
        .udpTokenHash = member.udpTokenHash,
        .relayEndpoint = member.relayEndpoint,
        .lastSeen = wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - member.lastSeen)};
}

void RoomTable::persist(Room& room, std::optional<std::uint64_t> base) {
    if (store_ == nullptr) {
        return;
    }
    const Clock::TimePoint now = clock_.now();
    const std::chrono::system_clock::time_point wallNow = clock_.wallNow();
    StoredRoom state{.code = room.code,
                     .adminTokenHash = room.adminTokenHash,
                     .created = room.createdWall,
                     .changeCounter = room.changeCounter,
                     .host = stored(room.host, now, wallNow),
                     .clients = {},
                     .relay = room.relay,
                     .lastRead = wallNow -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(now - room.lastRead)};
    state.clients.reserve(room.clients.size());
    for (const Member& client : room.clients) {
        state.clients.push_back(stored(client, now, wallNow));
    }
    lastTicket_ = store_->submit(RoomChange{room.code, std::move(state), lastChange_, std::nullopt,
                                            base.value_or(room.changeCounter)});
    room.lastTicket = lastTicket_;
    room.lastShared = now;
}

void RoomTable::share(Room& room, Clock::TimePoint now) {
    if (store_ != nullptr && store_->shared() && now - room.lastShared >= kShareTimesEvery) {
        persist(room);
    }
}

void RoomTable::persistIndex(const Room& room, std::uint32_t index, const Member& expectedSender, const Member& owner) {
    if (store_ == nullptr) {
        return;
    }
    const std::chrono::system_clock::time_point recorded = clock_.wallNow();
    store_->submit(RoomChange{.code = room.code,
                              .room = std::nullopt,
                              .lastChange = lastChange_,
                              .index = StoredIndex{.index = index,
                                                   .expectedSender = expectedSender.pubkey,
                                                   .owner = owner.pubkey,
                                                   .recorded = recorded,
                                                   .expires = recorded + limits_.indexLifetime}});
}

void RoomTable::persistRemoval(const std::string& code, std::uint64_t base) {
    if (store_ != nullptr) {
        lastTicket_ = store_->submit(RoomChange{code, std::nullopt, lastChange_, std::nullopt, base});
        if (store_->shared()) {
            const Clock::TimePoint now = clock_.now();
            std::erase_if(recentRemovals_, [&](const auto& removal) { return now - removal.second.at > kRemovalMemory; });
            recentRemovals_[code] = Removal{base, now};
        }
    }
}

void RoomTable::refreshMembership(Room& room) const {
    const std::size_t peers = room.clients.size();
    room.indexes.setQuota(std::clamp(limits_.indexesPerPeer * peers,
                                     std::min(limits_.minIndexesPerMember, limits_.indexesPerMember),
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
    // With at most `maxRooms` of 34^4 codes taken, a free one turns up within a few draws.
    for (;;) {
        std::string code;
        for (std::size_t i = 0; i < kCodeLength; ++i) {
            code.push_back(kDrawnAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kDrawnAlphabet.size()))]);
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
    auto client = std::ranges::lower_bound(room.clients, id, {}, &Member::id);
    return client != room.clients.end() && client->id == id ? &*client : nullptr;
}

std::string_view RoomTable::shortKey(std::string_view pubkey) {
    return pubkey.substr(0, 8);
}

MemberView RoomTable::view(const Member& member) {
    return MemberView{member.pubkey,
                      member.name,
                      virtualIpFor(member.lastOctet),
                      member.relayEndpoint ? formatEndpoint(*member.relayEndpoint) : member.endpoint,
                      member.endpointLocal,
                      member.publicIp,
                      member.direct,
                      member.localAddresses};
}

}  // namespace quintarel::coordinator
