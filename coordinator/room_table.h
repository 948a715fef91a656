#pragma once

#include "common/keys.h"
#include "coordinator/clock.h"
#include "coordinator/hello.h"
#include "coordinator/index_table.h"
#include "coordinator/udp_endpoint.h"
#include "coordinator/wireguard_message.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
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
    std::size_t maxGuests = 253;
    // Bounds memory and the search for a free code.
    std::size_t maxRooms = 10000;
    std::chrono::seconds indexLifetime = 5min;
    std::size_t indexesPerRoom = 1024;
};

// A member as it presents itself when creating or joining (`publicKey` is `pubkey` decoded).
struct PlayerInfo {
    std::string pubkey;
    Key publicKey{};
    std::string nombre;
    std::string endpoint;
    std::string endpointLocal;
    std::string publicIp;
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
};

// Every room of the service and everything the relay knows about their members, behind one lock.
//
// Rooms: a fresh code, the host at 10.99.0.1 and each guest at the lowest free address up to
// 10.99.0.254; a room is gone once its host leaves, it is closed or expelled empty, or it has lived
// `roomLifetime`. Relay: a valid hello binds a member to the address and port it came from; a datagram
// from such an address goes to one other member of the same room or nowhere. Removing a member or a
// room removes its relay entries with it.
class RoomTable {
public:
    explicit RoomTable(const Clock& clock, RoomLimits limits = {});

    ApiResult<CreatedRoom> create(const PlayerInfo& host);
    ApiResult<JoinedRoom> join(std::string_view code, const PlayerInfo& guest);
    ApiResult<RoomView> state(std::string_view code);
    // A member leaves; when it is the host, the room closes for everybody.
    ApiResult<void> leave(std::string_view code, std::string_view pubkey);
    ApiResult<void> close(std::string_view code, std::string_view adminToken);
    ApiResult<void> expel(std::string_view code, std::string_view adminToken, std::string_view pubkey);

    // Records the sender of a valid hello; the error says why a hello was refused.
    std::expected<void, std::string> acceptHello(const UdpEndpoint& from, const Hello& hello);

    // Where a datagram from `from` goes; none means it is dropped.
    std::optional<UdpEndpoint> route(const UdpEndpoint& from, std::span<const std::uint8_t> datagram);

    std::size_t roomCount() const;

private:
    struct Member {
        std::string pubkey;
        Mac1Key mac1Key{};
        std::string nombre;
        std::string endpoint;
        std::string endpointLocal;
        std::string publicIp;
        std::uint8_t lastOctet = 0;
        std::string udpToken;
        std::optional<UdpEndpoint> relayEndpoint;
    };

    struct Room {
        std::string code;
        std::string adminToken;
        Clock::TimePoint created;
        Member host;
        std::vector<Member> clients;
        IndexTable indexes;
    };

    using Rooms = std::map<std::string, Room, std::less<>>;

    // Finds a live room, removing it first when it has expired.
    Room* findRoom(std::string_view code);
    // The live room `code` when `adminToken` is its admin token.
    ApiResult<Room*> findAdministeredRoom(std::string_view code, std::string_view adminToken);
    void sweepExpired();
    void removeRoom(Rooms::iterator room, std::string_view reason);
    void removeClient(Room& room, std::vector<Member>::iterator client);
    void forgetEndpoint(const Member& member);
    Member makeMember(const PlayerInfo& player, std::uint8_t lastOctet) const;
    std::string freshCode() const;
    static std::optional<std::uint8_t> freeOctet(const Room& room);
    static Member* findMember(Room& room, std::string_view pubkey);
    static MemberView view(const Member& member);
    std::optional<UdpEndpoint> routeWithin(Room& room, const Member& sender, std::span<const std::uint8_t> datagram);

    const Clock& clock_;
    const RoomLimits limits_;
    mutable std::mutex mu_;
    Rooms rooms_;
    // The member behind each learned address and port: room code and public key.
    std::map<UdpEndpoint, std::pair<std::string, std::string>> senders_;
    Clock::TimePoint lastSweep_;
};

std::string virtualIpFor(std::uint8_t lastOctet);

}  // namespace quintarel::coordinator
