#pragma once

#include "common/keys.h"
#include "coordinator/clock.h"
#include "coordinator/hello.h"
#include "coordinator/index_table.h"
#include "coordinator/peer_address.h"
#include "coordinator/wireguard_message.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::coordinator {

using namespace std::chrono_literals;

inline constexpr std::string_view kRoleHost = "HOST";
inline constexpr std::string_view kRoleClient = "CLIENTE";

// A refusal as the HTTP API answers it: the status and a readable Spanish text.
struct ApiError {
    int status = 400;
    std::string text;
};

template <typename T>
using ApiResult = std::expected<T, ApiError>;

struct RoomLimits {
    std::chrono::seconds roomLifetime = 8h;
    // Session clients read their room's state every 6 seconds while they run: a room nobody read for
    // this long has been abandoned.
    std::chrono::seconds roomIdleLifetime = 3min;
    std::size_t maxGuests = 253;
    // Bounds memory and the search for a free code.
    std::size_t maxRooms = 10000;
    // Members of all rooms together, host included: bounds the relay's memory.
    std::size_t maxMembers = 20000;
    std::chrono::seconds indexLifetime = 5min;
    // Receiver indexes one member may hold announced at once: `indexesPerPeer` for each other member
    // of its room, at least `minIndexesPerMember`, at most `indexesPerMember`. A peer session with
    // keepalives holds up to four live indexes (previous, current and next keypair, and a handshake in
    // flight), doubled for retried initiations whose indexes have not aged out yet: a member of a full
    // room may hold 2,024, one of a room of two 64.
    std::size_t indexesPerMember = 2048;
    std::size_t indexesPerPeer = 8;
    std::size_t minIndexesPerMember = 64;
    // Handshakes (initiations and responses) one member may send: a full room's rekeys take about 4 a
    // second per member and a newcomer's first handshakes about 500 at once; a flood gets this rate.
    double handshakesPerSecond = 20;
    double handshakeBurst = 1024;
    // Handshakes all members of one room together may send, each checked against every member's key:
    // one member's budget plus these per member of the room. A full room of 254 gets 2,040 at once and
    // 1,544 a second, above the 4 a second per member its rekeys take, so the members of one room
    // cannot together flood the relay with 254 budgets, and one flooding member cannot use up its
    // room's budget alone.
    double roomHandshakesPerSecondPerMember = 6;
    double roomHandshakeBurstPerMember = 4;
    // A member that sent a datagram this recently is live: no hello takes its address and port. The
    // tunnels keep every peer alive every 12 seconds.
    std::chrono::seconds liveSenderWindow = 15s;
};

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
    // Where the request came from, as the quotas count sources (an IPv4 address or an IPv6 /64);
    // filled in by the API, not sent.
    std::string source;
};

// Who asks for a change that needs no token: its source (as in PlayerInfo) and its address.
struct Requester {
    std::string source;
    std::optional<PeerAddress> address;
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
};

struct CreatedRoom {
    std::string codigo;
    std::string virtualIp;
    std::string adminToken;
    std::string udpToken;
};

struct JoinedRoom {
    std::string codigo;
    std::string virtualIp;
    std::string udpToken;
    MemberView host;
};

struct RoomView {
    MemberView host;
    std::vector<MemberView> clientes;
    // Changes with every join, leave and expulsion; never the same for two states of the service.
    std::uint64_t cambios = 0;
};

// Every room of the service and everything the relay knows about their members, behind one lock.
//
// Rooms: a fresh code, the host at 10.99.0.1 and each guest at the lowest free address up to
// 10.99.0.254; a room is gone once its host leaves, it is closed, it has lived `roomLifetime`, or
// nobody read its state for `roomIdleLifetime`. Relay: a valid hello binds a member to the address
// and port it came from, unless another member sent from there within `liveSenderWindow`; a datagram
// from such an address goes to one other member of the same room or nowhere. Removing a member or a
// room removes its relay entries with it.
class RoomTable {
public:
    explicit RoomTable(const Clock& clock, RoomLimits limits = {});

    ApiResult<CreatedRoom> create(const PlayerInfo& host);
    ApiResult<JoinedRoom> join(std::string_view code, const PlayerInfo& guest);
    ApiResult<RoomView> state(std::string_view code);
    // The room's change counter alone; it counts as a read of its state, as `state` does.
    ApiResult<std::uint64_t> cambiosOf(std::string_view code);
    // A member leaves; when it is the host, the room closes for everybody. Public keys are in every
    // room state, so only the member's own source (the one it created or joined from) or the address
    // of its relay binding may ask: 403 otherwise.
    ApiResult<void> leave(std::string_view code, std::string_view pubkey, const Requester& from);
    ApiResult<void> close(std::string_view code, std::string_view adminToken);
    ApiResult<void> expel(std::string_view code, std::string_view adminToken, std::string_view pubkey);

    // Records the sender of a valid hello; the error says why a hello was refused.
    std::expected<void, HelloRefusal> acceptHello(const PeerAddress& from, const Hello& hello);

    // Where a datagram from `from` goes; none means it is dropped. Handshakes are matched against the
    // members' keys outside the table's lock, so the HTTP side never waits for that work.
    std::optional<PeerAddress> route(const PeerAddress& from, std::span<const std::uint8_t> datagram);

    // Called, under the table's lock, with the code of a room whose members changed or that is gone.
    // The listener must not call back into the table; an empty one stops the calls.
    void setChangeListener(std::function<void(std::string_view code)> listener);

    std::size_t roomCount() const;
    std::size_t memberCount() const;
    // Receiver indexes `pubkey` of room `code` has announced and the relay still holds.
    std::size_t indexesOf(std::string_view code, std::string_view pubkey);

private:
    // Refilled at a steady rate up to a burst; one token per handshake.
    struct TokenBucket {
        double tokens = 0;
        Clock::TimePoint refilled;
    };

    // The handshake targets a member reached last, most recent first; 0 is none.
    using RecentTargets = std::array<MemberId, 4>;

    struct Member {
        MemberId id = 0;
        std::string pubkey;
        Mac1Key mac1Key{};
        std::string nombre;
        std::string endpoint;
        std::string endpointLocal;
        std::string publicIp;
        std::string source;
        std::uint8_t lastOctet = 0;
        std::string udpToken;
        std::optional<PeerAddress> relayEndpoint;
        Clock::TimePoint lastSeen;
        TokenBucket handshakes;
        RecentTargets recentTargets{};
    };

    // A room's members as mac1 matching needs them, replaced whole when membership changes, so that
    // matching reads it without the lock.
    struct Mac1Candidate {
        MemberId id;
        Mac1Key key;
    };
    using Candidates = std::shared_ptr<const std::vector<Mac1Candidate>>;

    struct Room {
        std::string code;
        std::string adminToken;
        Clock::TimePoint created;
        Clock::TimePoint lastRead;
        std::uint64_t cambios = 0;
        Member host;
        std::vector<Member> clients;
        IndexTable indexes;
        Candidates candidates;
        TokenBucket handshakes;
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
    // What the locked first step of routing a handshake hands to the unlocked mac1 check.
    struct HandshakeWork {
        std::string code;
        MemberId sender = 0;
        Candidates candidates;
        RecentTargets recent{};
        Mac1Key ownerKey{};
        MemberId owner = 0;
    };

    using Rooms = std::map<std::string, Room, std::less<>>;

    std::optional<PeerAddress> routeByIndex(const PeerAddress& from, const WireGuardMessage& message);
    std::optional<PeerAddress> routeInitiation(const PeerAddress& from, const WireGuardMessage& message,
                                               std::span<const std::uint8_t> datagram);
    std::optional<PeerAddress> routeResponse(const PeerAddress& from, const WireGuardMessage& message,
                                             std::span<const std::uint8_t> datagram);
    // The sender's room and member, noting it was heard from; none when `from` is nobody's.
    std::optional<Located> locateSender(const PeerAddress& from, Clock::TimePoint now);
    // One handshake from the member's budget and its room's; none is taken when either is empty.
    bool takeHandshakeToken(Room& room, Member& member, Clock::TimePoint now) const;
    // The sender of a handshake once its member's and room's budgets allow it.
    std::optional<Located> locateHandshakeSender(const PeerAddress& from, Clock::TimePoint now);
    double roomHandshakeBurst(const Room& room) const;
    double roomHandshakesPerSecond(const Room& room) const;
    static void refill(TokenBucket& bucket, double perSecond, double burst, Clock::TimePoint now);
    // The tail of a handshake's routing, under the lock again: the announced index is recorded and the
    // target's address returned, when sender and target are still members.
    std::optional<PeerAddress> finishHandshake(const HandshakeWork& work, MemberId target,
                                               std::uint32_t senderIndex);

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
    void removeRoom(Rooms::iterator room, std::string_view reason);
    void markChanged(Room& room);
    void removeClient(Room& room, std::vector<Member>::iterator client);
    void forgetEndpoint(const Member& member);
    Member makeMember(const PlayerInfo& player, std::uint8_t lastOctet, Clock::TimePoint now);
    std::string freshCode() const;
    static std::optional<std::uint8_t> freeOctet(const Room& room);
    static Member* findMember(Room& room, std::string_view pubkey);
    static Member* findMember(Room& room, MemberId id);
    static MemberView view(const Member& member);
    // After a membership change: the mac1 snapshot and the members' index quota.
    void refreshMembership(Room& room) const;

    const Clock& clock_;
    const RoomLimits limits_;
    mutable std::mutex mu_;
    Rooms rooms_;
    std::unordered_map<PeerAddress, Sender, PeerAddressHash> senders_;
    std::size_t memberCount_ = 0;
    // The last value handed out as a room's "cambios".
    std::uint64_t lastChange_ = 0;
    std::function<void(std::string_view code)> onChange_;
    MemberId lastMemberId_ = 0;
    Clock::TimePoint lastSweep_;
};

std::string virtualIpFor(std::uint8_t lastOctet);

// A room code as the table keys it: four letters or digits as users type them, lower case read as
// upper case; none when it cannot be a code.
std::optional<std::string> normalizeCode(std::string_view code);

}  // namespace quintarel::coordinator
