// Arbitrary datagrams against the relay's handling in one small room: the first byte picks the sender
// (the host, one of two guests, or a stranger), the rest is the datagram, read as a hello or routed.
// Whatever arrives, a datagram may only ever go to another member of the sender's room.
#include "common/encoding.h"
#include "coordinator/hello.h"
#include "coordinator/room_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quintarel::coordinator {
namespace {

class FixedClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint{}; }
};

// Budgets and lifetimes that never run out on a clock that does not move, so that every input
// reaches the routing; the per-member index quota still bounds memory.
RoomLimits unbounded() {
    RoomLimits limits;
    limits.handshakeBurst = 1e12;
    limits.handshakesPerSecond = 1e12;
    return limits;
}

// The members' public keys are 32 equal bytes (1, 2 and 3), so that the seed corpus can carry
// handshakes with valid mac1s.
PlayerInfo playerWithKeyByte(std::uint8_t byte) {
    PlayerInfo player;
    player.publicKey.fill(byte);
    player.pubkey = toBase64(player.publicKey);
    player.nombre = "fuzz";
    return player;
}

PeerAddress addressOf(std::uint8_t last) {
    PeerAddress peer;
    peer.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, last};
    peer.port = 40000;
    return peer;
}

struct SmallRoom {
    FixedClock clock;
    RoomTable rooms{clock, unbounded()};
    std::array<PeerAddress, 4> senders{addressOf(1), addressOf(2), addressOf(3), addressOf(99)};

    SmallRoom() {
        const auto created = rooms.create(playerWithKeyByte(1));
        const std::string code = created->codigo;
        bind(code, "HOST", playerWithKeyByte(1), created->udpToken, senders[0]);
        for (std::uint8_t byte : {std::uint8_t{2}, std::uint8_t{3}}) {
            const PlayerInfo guest = playerWithKeyByte(byte);
            const auto joined = rooms.join(code, guest);
            bind(code, "CLIENTE", guest, joined->udpToken, senders[byte - 1]);
        }
    }

    void bind(const std::string& code, const char* role, const PlayerInfo& player, const std::string& token,
              const PeerAddress& from) {
        if (!rooms.acceptHello(from, Hello{code, role, player.pubkey, token})) {
            __builtin_trap();
        }
    }
};

}  // namespace
}  // namespace quintarel::coordinator

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quintarel::coordinator;
    static SmallRoom room;
    if (size == 0) {
        return 0;
    }
    const PeerAddress& from = room.senders[data[0] % room.senders.size()];
    const std::span<const std::uint8_t> datagram(data + 1, size - 1);
    if (looksLikeHello(datagram)) {
        if (const auto hello = parseHello(datagram)) {
            // No input knows a member's token, so no hello may be accepted.
            if (room.rooms.acceptHello(from, *hello)) {
                __builtin_trap();
            }
        }
        return 0;
    }
    const auto target = room.rooms.route(from, datagram);
    const auto members = std::span(room.senders).first(3);
    if (target && (*target == from || std::ranges::find(members, *target) == members.end() ||
                   std::ranges::find(members, from) == members.end())) {
        __builtin_trap();
    }
    return 0;
}
