#pragma once

#include "common/clock.h"
#include "common/keys.h"
#include "common/net/endpoint.h"
#include "common/token_bucket.h"
#include "common/wireguard/mac1.h"
#include "common/wireguard/messages.h"
#include "coordinator/endpoint_hash.h"
#include "coordinator/handshake_budget.h"
#include "coordinator/hello.h"
#include "coordinator/index_table.h"
#include "coordinator/mac1_check.h"
#include "coordinator/room_limits.h"
#include "coordinator/room_store.h"
#include "coordinator/scan_budget.h"
#include "coordinator/store_writer.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quintarel::coordinator {

inline constexpr std::string_view kRoleHost = "HOST";
inline constexpr std::string_view kRoleClient = "CLIENTE";

// A refusal as the HTTP API answers it: the status and a readable Spanish text.
struct ApiError {
    int status = 400;
    std::string text;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

// Why a hello was not accepted; the relay counts them by kind.
enum class HelloRefusal {
    UnknownRoom,
    NotAMember,
    BadToken,
    AddressInUse,
};

// A member as it presents itself when creating or joining (`publicKey` is `pubkey` decoded).
struct PlayerInfo {
    std::string pubkey;
    Key publicKey{};
    std::string nombre;
    std::string endpoint;
    std::string endpointLocal;
    std::string publicIp;
    // It takes direct paths ("direct": true), and the addresses its tunnel may be reached at besides
    // the one the relay sees, as localAddress takes them; none unless it takes direct paths.
    bool direct = false;
    std::vector<std::string> localAddresses;
    // Where the request came from, as the quotas count sources (an IPv4 address or an IPv6 /64);
    // filled in by the API, not sent.
    std::string source;
};

// Who asks for a change that needs no token: its source (as in PlayerInfo) and its address.
struct Requester {
    std::string source;
    std::optional<Endpoint> address;
};

// A member as the room state lists it. `endpoint` is the address and port the relay learned from the
// member's hello; empty until one arrived.
struct MemberView {
    std::string pubkey;
    std::string nombre;
    std::string virtualIp;
    std::string endpoint;
    std::string endpointLocal;
    std::string publicIp;
    bool direct = false;
    std::vector<std::string> localAddresses;
};

struct CreatedRoom {
    std::string codigo;
    std::string virtualIp;
    std::string adminToken;
    std::string udpToken;
    // The relay address the room was placed on ("HOST:PORT"); empty: the one at the API's address.
    std::string relay;
};

struct JoinedRoom {
    std::string codigo;
    std::string virtualIp;
    std::string udpToken;
    MemberView host;
    std::string relay;
};

struct RoomView {
    MemberView host;
    std::vector<MemberView> clientes;
    // Changes with every join, leave and expulsion; never the same for two states of the service.
    std::uint64_t cambios = 0;
    std::string relay;
};

// Every room of the service and everything the relay knows about their members, behind one lock, so
// that removing a member or a room removes its relay entries with it.
//
// Rooms (room_table.cpp): a fresh code, the host at 10.99.0.1 and each guest at the lowest free
// address up to 10.99.0.254; a room is gone once its host leaves, it is closed, it has lived
// `roomLifetime`, or nobody read its state for `roomIdleLifetime`; a guest is gone once it leaves, it
// is expelled, or its relay binding has been silent for `silentGuestLifetime`. Relay
// (relay_routing.cpp): a valid hello binds a member to the address and port it came from, unless
// another member sent from there within `liveSenderWindow`; a datagram from such an address goes to
// one other member of the same room or nowhere, and a handshake only while its sender's and its
// room's budgets allow it; an initiation that fits none of its sender's recent targets, only while the
// service's scan budget allows trying every member's key.
//
// Durability: with a store writer, every change of a room is queued for it under the lock, and every
// answer (a read, a refusal, a change) waits until the changes queued before it are committed, so
// that none tells of one a crash could take back; tokens are kept as hashes only. `restore` brings
// back what a store loaded, before the service starts.
//
// Locking: `mu_` guards the fields marked with it and the rooms and members they hold, and is held
// for short reads and updates only. The change listener is called with it held: lock order, this
// table's lock, then the listener's.
class RoomTable {
public:
    // `store`, when given, must outlive the table. New rooms are placed on `relay` ("HOST:PORT"), or,
    // when it is empty, on the relay at the API's own address.
    explicit RoomTable(const Clock& clock, RoomLimits limits = {}, StoreWriter* store = nullptr,
                       std::string relay = {});

    // The rooms of an earlier run: those past their lifetime are dropped, the others read as just
    // read, so their idle timers start again; change counters go on from the last one handed out.
    void restore(const StoredState& state);

    ApiResult<CreatedRoom> create(const PlayerInfo& host);
    ApiResult<JoinedRoom> join(std::string_view code, const PlayerInfo& guest);
    ApiResult<RoomView> state(std::string_view code);
    // The room's change counter alone (its "cambios"); it counts as a read of its state, as `state`
    // does.
    ApiResult<std::uint64_t> changeCounterOf(std::string_view code);
    // A member leaves; when it is the host, the room closes for everybody. Public keys are in every
    // room state, so only the member's own source (the one it created or joined from) or the address
    // of its relay binding may ask: 403 otherwise.
    ApiResult<void> leave(std::string_view code, std::string_view pubkey, const Requester& from);
    ApiResult<void> close(std::string_view code, std::string_view adminToken);
    ApiResult<void> expel(std::string_view code, std::string_view adminToken, std::string_view pubkey);

    // Called, under the table's lock, with the code of a room whose members changed or that is gone.
    // The listener must not call back into the table; an empty one stops the calls.
    void setChangeListener(std::function<void(std::string_view code)> listener);

    std::size_t roomCount() const;
    std::size_t memberCount() const;

    // Records the sender of a valid hello; the error says why a hello was refused.
    std::expected<void, HelloRefusal> acceptHello(const Endpoint& from, const Hello& hello);

    // Where a datagram from `from` goes; none means it is dropped. Handshakes are matched against the
    // members' keys outside the table's lock, so the HTTP side never waits for that work.
    std::optional<Endpoint> route(const Endpoint& from, std::span<const std::uint8_t> datagram);

    // Receiver indexes `pubkey` of room `code` has announced and the relay still holds.
    std::size_t indexesOf(std::string_view code, std::string_view pubkey);

    // With a store several instances share (shared_rooms.cpp): room `code` as the store holds it
    // after another instance changed it, none once it is gone. A newer membership replaces this
    // instance's, keeping what the relay knows of the members who stay; bindings and the times
    // members and readers were last seen go to the most recent. `refused`: this instance's own change
    // was refused, so the room becomes what the store holds, whatever this instance had.
    void applyShared(std::string_view code, const std::optional<StoredRoom>& room, bool refused);
    void applySharedIndex(std::string_view code, const StoredIndex& entry);
    // Everything the store holds, read again; a room it lacks goes unless a change of it is still on
    // its way there.
    void reloadShared(const StoredState& state);

private:
    // The handshake targets a member reached last, most recent first; 0 is none.
    using RecentTargets = std::array<MemberId, 4>;

    struct Member {
        MemberId id = 0;
        std::string pubkey;
        wireguard::Mac1Key mac1Key{};
        std::string name;
        std::string endpoint;
        std::string endpointLocal;
        std::string publicIp;
        bool direct = false;
        std::vector<std::string> localAddresses;
        std::string source;
        std::uint8_t lastOctet = 0;
        TokenHash udpTokenHash{};
        std::optional<Endpoint> relayEndpoint;
        // The last hello or datagram of its binding; its join until the first.
        Clock::TimePoint lastSeen;
        // Its own handshake budget and its share of its room's (HandshakeBudget), and its share of the
        // service's full scans (ScanBudget).
        MemberHandshakes handshakes;
        TokenBucket scans;
        RecentTargets recentTargets{};
    };

    // A room's members as mac1 matching needs them, replaced whole when membership changes, so that
    // matching reads it without the lock. In the order of their ids, as the room holds its members.
    struct Mac1Candidate {
        MemberId id;
        wireguard::Mac1Key key;
    };
    using Candidates = std::shared_ptr<const std::vector<Mac1Candidate>>;

    struct Room {
        std::string code;
        TokenHash adminTokenHash{};
        Clock::TimePoint created;
        // `created` on the wall clock, as the store keeps it.
        std::chrono::system_clock::time_point createdWall;
        Clock::TimePoint lastRead;
        // Handed out by the table at each change of the room; its "cambios".
        std::uint64_t changeCounter = 0;
        std::string relay;
        Member host;
        // In the order they joined, and so of their ids, all above the host's.
        std::vector<Member> clients;
        IndexTable indexes;
        // Replaced under the lock; what it points to is read without it.
        Candidates candidates;
        HandshakeBudget handshakes;
        // What its members' full scans may still draw on the service's common budget (ScanBudget).
        TokenBucket scanDraw;
        // When it was last queued for the store, and under which ticket.
        Clock::TimePoint lastShared;
        std::uint64_t lastTicket = 0;
    };

    // The member behind a learned address and port.
    struct Sender {
        std::string code;
        MemberId id = 0;
    };
    struct Located {
        Room* room = nullptr;
        Member* member = nullptr;
    };
    // What the locked first step of routing a handshake hands to the unlocked mac1 check: for an
    // initiation the room's candidates and those the sender reached last, for a response the initiator.
    struct HandshakeWork {
        std::string code;
        MemberId sender = 0;
        Candidates candidates;
        RecentTargets recent{};
        wireguard::Mac1Key ownerKey{};
        MemberId owner = 0;
    };

    using Rooms = std::map<std::string, Room, std::less<>>;

    // Rooms (room_table.cpp), called with the lock held.

    // Begins an operation under the lock: its one reading of the clock, used throughout, with expired
    // rooms (`code`'s among them) removed before the operation takes any pointer into the table.
    Clock::TimePoint startOperation(std::optional<std::string_view> code);
    // Why `room` is over at `now` ("expirada", "abandonada"); null while it is live.
    const char* expiry(const Room& room, Clock::TimePoint now) const;
    // The room `code` when it is live at `now`. Never removes anything, so pointers taken earlier in
    // the same operation stay valid.
    Room* findRoom(std::string_view code, Clock::TimePoint now);
    // The live room `code` when `adminToken` is its admin token.
    ApiResult<Room*> findAdministeredRoom(std::string_view code, std::string_view adminToken, Clock::TimePoint now);
    void sweepExpired(Clock::TimePoint now);
    // Guests silent for `silentGuestLifetime` leave, as by a leave of their own.
    void removeSilentGuests(Room& room, Clock::TimePoint now);
    void removeRoom(Rooms::iterator room, std::string_view reason);
    void markChanged(Room& room);
    void removeClient(Room& room, std::vector<Member>::iterator client, Clock::TimePoint now);
    Member makeMember(const PlayerInfo& player, std::uint8_t lastOctet, const HandshakeBudget& budget,
                      std::string_view udpToken, Clock::TimePoint now);
    // Runs `operation` under the lock and, once the lock is released, waits until every change queued
    // for the store so far is committed: no answer tells of one that a crash could still take back.
    template <typename Operation>
    auto committed(Operation&& operation);
    // Queue the room's state, or its removal, for the store. `base` is the change counter the change
    // was made on: the room's own when its membership is unchanged, 0 for a new room.
    void persist(Room& room, std::optional<std::uint64_t> base = std::nullopt);
    void persistRemoval(const std::string& code, std::uint64_t base);
    // After a read or a hello: with a shared store, the times the other instances judge idleness and
    // silence by go there now and then.
    void share(Room& room, Clock::TimePoint now);
    // Queued without waiting: an entry lost in a crash costs its members one handshake.
    void persistIndex(const Room& room, std::uint32_t index, const Member& expectedSender, const Member& owner);
    StoredMember stored(const Member& member, Clock::TimePoint now,
                        std::chrono::system_clock::time_point wallNow) const;
    // A stored room made one of the table's, as read, its bindings its senders'.
    Room& adopt(const StoredRoom& stored, Clock::TimePoint now, std::chrono::system_clock::time_point wallNow);
    Member restored(const StoredMember& member, const HandshakeBudget& budget, Clock::TimePoint now);
    // In the order they were recorded, those still of use and between members; as just used.
    void restoreIndexes(Room& room, const std::vector<StoredIndex>& entries, Clock::TimePoint now,
                        std::chrono::system_clock::time_point wallNow);
    std::string freshCode() const;
    static std::optional<std::uint8_t> freeOctet(const Room& room);
    static Member* findMember(Room& room, std::string_view pubkey);
    static Member* findMember(Room& room, MemberId id);
    static MemberView view(const Member& member);
    // After a membership change: the mac1 snapshot and the members' index quota.
    void refreshMembership(Room& room) const;
    // Shared stores (shared_rooms.cpp), with the lock held.
    void applySharedLocked(std::string_view code, const std::optional<StoredRoom>& room, bool refused);
    void replaceMembers(Room& room, const StoredRoom& stored, Clock::TimePoint now);
    // Takes the newer bindings and times of `stored`; whether a member's endpoint changed.
    bool mergeTimes(Room& room, const StoredRoom& stored, Clock::TimePoint now,
                    std::chrono::system_clock::time_point wallNow);
    void rebind(Room& room, Member& member, const std::optional<Endpoint>& endpoint);
    // Removes a room another instance removed: nothing goes to the store.
    void dropShared(Rooms::iterator room);
    // Whether a change of `room` is queued and not yet committed.
    bool pending(const Room& room) const;
    // Whether the removal of room `code` made here is queued and not yet committed.
    // True when `changeCounter` is of the room as it was before this instance removed it.
    bool removedHereSince(std::string_view code, std::uint64_t changeCounter, Clock::TimePoint now);

    // Public keys may appear in logs, shortened; tokens never do.
    static std::string_view shortKey(std::string_view pubkey);

    // Relay (relay_routing.cpp).

    std::optional<Endpoint> routeByIndex(const Endpoint& from, const wireguard::MessageIndexes& message);
    std::optional<Endpoint> routeInitiation(const Endpoint& from, const wireguard::MessageIndexes& message,
                                            std::span<const std::uint8_t> datagram);
    std::optional<Endpoint> routeResponse(const Endpoint& from, const wireguard::MessageIndexes& message,
                                          std::span<const std::uint8_t> datagram);
    // The first step of routing a handshake, which takes the lock: its sender, once its budgets allow
    // the handshake, and what the mac1 check needs.
    std::optional<HandshakeWork> startHandshake(const Endpoint& from, const wireguard::MessageIndexes& message);
    // Before an initiation is tried against every member's key, which takes the lock again: whether
    // the scan budgets allow its `checks`.
    bool startScan(const HandshakeWork& work, std::size_t checks);
    // The tail of a handshake's routing, which takes the lock again: the announced index is recorded
    // and the target's address returned, when sender and target are still members.
    std::optional<Endpoint> finishHandshake(const HandshakeWork& work, MemberId target, std::uint32_t senderIndex);
    // With the lock held: the sender's room and member, noting it was heard from; none when `from` is
    // nobody's.
    std::optional<Located> locateSender(const Endpoint& from, Clock::TimePoint now);
    // With the lock held: forgets who sends from the member's relay address, unless another member
    // has taken that address since.
    void forgetEndpoint(const Member& member);
    // With the lock held, after `member`'s relay binding changed: queued for the store, and a change
    // of the room when the member takes direct paths.
    void bindingMoved(Room& room, const Member& member);

    const Clock& clock_;
    const RoomLimits limits_;
    StoreWriter* const store_;
    const std::string relay_;
    // Read by every relay thread without the lock.
    const Mac1Algorithm mac1_;
    mutable std::mutex mu_;
    // Before the rooms, whose index tables give their shared entries back when they go.
    SharedIndexes sharedIndexes_;                                 // mu_
    ScanBudget scans_;                                            // mu_
    Rooms rooms_;                                                 // mu_
    std::unordered_map<Endpoint, Sender, EndpointHash> senders_;  // mu_
    std::size_t memberCount_ = 0;                                 // mu_
    // The last value handed out as a room's change counter.
    std::uint64_t lastChange_ = 0;                         // mu_
    std::function<void(std::string_view code)> onChange_;  // mu_
    MemberId lastMemberId_ = 0;                            // mu_
    Clock::TimePoint lastSweep_;                           // mu_
    // The store writer's ticket for the last change queued.
    std::uint64_t lastTicket_ = 0;  // mu_
    // On a shared store, the rooms removed here lately, with their change counter and when: a read of
    // the room made before the removal (the follower reads, then applies; a read may land after the
    // removal is committed too) must not bring it back. A new room under the code has a higher counter.
    // Far longer than a read of the store takes to be applied.
    static constexpr std::chrono::minutes kRemovalMemory{5};
    struct Removal {
        std::uint64_t changeCounter;
        Clock::TimePoint at;
    };
    std::map<std::string, Removal, std::less<>> recentRemovals_;  // mu_
};

// What a shared store tells, applied to `rooms`, which must outlive the store's following.
SharedListener applyingTo(RoomTable& rooms);

std::string virtualIpFor(std::uint8_t lastOctet);

// A room code as the table keys it: four letters or digits as users type them, lower case read as
// upper case; none when it cannot be a code.
std::optional<std::string> normalizeCode(std::string_view code);

}  // namespace quintarel::coordinator
