// Arbitrary datagrams against the relay's handling in one small room, on a clock the input moves. Each
// input starts afresh with the room's host and two guests bound by their hellos. The input is then a
// sequence of steps separated by kStepSeparator (steps.h); the first byte of a step is its control byte:
//   bits 0-1  the sender: the host, one of the guests, or a stranger;
//   bits 2-4  how long before it the step comes (kWaits): budgets refill, the live-sender window
//             closes, indexes age out;
//   bit 5     nobody reads the room's state meanwhile, so a long wait abandons the room (otherwise its
//             members read it every few seconds, as their session clients do);
//   bit 6     instead of the rest, a valid hello of the member the next byte picks, from the sender's
//             address: a binding moves when the address is free or its member has gone silent.
// The rest of the step is the datagram, read as a hello or routed. Budgets and quotas are small, so that
// inputs reach their ends. Whatever arrives, a datagram only ever goes from an address a hello bound to
// another such address.
#include "common/encoding.h"
#include "coordinator/hello.h"
#include "coordinator/room_table.h"
#include "tests/support/fake_clock.h"
#include "tests/fuzz/coordinator_fuzzing.h"
#include "tests/fuzz/steps.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string_view>

namespace quintarel::coordinator {
namespace {

constexpr std::array<std::chrono::milliseconds, 8> kWaits{0ms, 0ms, 0ms, 50ms, 1s, 16s, 61s, 301s};
constexpr auto kReadPeriod = 6s;

RoomLimits small() {
    RoomLimits limits;
    limits.handshakeBurst = 3;
    limits.handshakesPerSecond = 1;
    limits.roomHandshakeBurstPerMember = 1;
    limits.roomHandshakesPerSecondPerMember = 0.5;
    limits.indexesPerPeer = 2;
    limits.minIndexesPerMember = 3;
    limits.indexesPerMember = 6;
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

Endpoint addressOf(std::uint8_t last) {
    Endpoint peer;
    peer.address.bytes = {198, 51, 100, last};
    peer.port = 40000;
    return peer;
}

struct SmallRoom {
    quintarel::testing::FakeClock clock;
    RoomTable rooms{clock, small()};
    std::array<Endpoint, 4> senders{addressOf(1), addressOf(2), addressOf(3), addressOf(99)};
    std::string code;
    std::array<Hello, 3> hellos;
    // Addresses some hello has bound: the only ones a datagram may come from or go to.
    std::set<std::uint8_t> bound;

    SmallRoom() {
        const auto created = rooms.create(playerWithKeyByte(1));
        code = created->codigo;
        hellos[0] = Hello{code, std::string(kRoleHost), playerWithKeyByte(1).pubkey, created->udpToken};
        for (std::uint8_t byte : {std::uint8_t{2}, std::uint8_t{3}}) {
            const PlayerInfo guest = playerWithKeyByte(byte);
            const auto joined = rooms.join(code, guest);
            hellos[byte - 1] = Hello{code, std::string(kRoleClient), guest.pubkey, joined->udpToken};
        }
        for (std::size_t member = 0; member < hellos.size(); ++member) {
            if (!rooms.acceptHello(senders[member], hellos[member])) {
                __builtin_trap();
            }
            bound.insert(static_cast<std::uint8_t>(member));
        }
    }

    void wait(std::chrono::milliseconds total, bool read) {
        while (read && total > kReadPeriod) {
            clock.advance(kReadPeriod);
            (void)rooms.state(code);
            total -= kReadPeriod;
        }
        clock.advance(total);
        if (read) {
            (void)rooms.state(code);
        }
    }

    void step(std::span<const std::uint8_t> step) {
        const std::uint8_t control = step[0];
        const std::uint8_t sender = control & 3;
        const Endpoint& from = senders[sender];
        const auto datagram = step.subspan(1);
        wait(kWaits[(control >> 2) & 7], (control & 0x20) == 0);
        if ((control & 0x40) != 0) {
            if (!datagram.empty() && rooms.acceptHello(from, hellos[datagram[0] % hellos.size()])) {
                bound.insert(sender);
            }
            return;
        }
        if (looksLikeHello(datagram)) {
            // No input knows a member's token, so no hello of its own may be accepted.
            if (const auto hello = parseHello(datagram); hello && rooms.acceptHello(from, *hello)) {
                __builtin_trap();
            }
            return;
        }
        const auto target = rooms.route(from, datagram);
        if (!target) {
            return;
        }
        const auto reached = std::ranges::find(senders, *target);
        if (*target == from || !bound.contains(sender) || reached == senders.end() ||
            !bound.contains(static_cast<std::uint8_t>(reached - senders.begin()))) {
            __builtin_trap();
        }
    }
};

}  // namespace
}  // namespace quintarel::coordinator

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quintarel::coordinator::fuzzing::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quintarel::coordinator::SmallRoom room;
    quintarel::fuzzing::forEachStep(data, size, [&](std::span<const std::uint8_t> step) { room.step(step); });
    return 0;
}
