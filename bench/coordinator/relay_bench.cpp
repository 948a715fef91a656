// What one datagram costs the relay in a full room (the host and 253 guests): transport data found by
// receiver index, against a handshake initiation, whose destination takes one mac1 check per member
// until the right one (one when it is among the sender's recent targets, every member's when it fits
// nobody: the worst case); and, while one member floods
// initiations, what each of the flood's datagrams costs once its budget is spent, and what another
// member's initiation costs meanwhile.
#include "common/encoding.h"
#include "coordinator/room_table.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace quintarel::coordinator {
namespace {

class FixedClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint{}; }
};

PlayerInfo playerFor(const KeyPair& keys) {
    PlayerInfo player;
    player.publicKey = keys.publicKey;
    player.pubkey = toBase64(keys.publicKey);
    player.nombre = "bench";
    return player;
}

Bytes withIndex(std::size_t size, std::uint8_t type, std::size_t offset, std::uint32_t index) {
    Bytes datagram(size, 0x42);
    datagram[0] = type;
    datagram[1] = datagram[2] = datagram[3] = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        datagram[offset + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return datagram;
}

// Handshake budgets that never run out, to measure the mac1 search itself.
RoomLimits unlimitedHandshakes() {
    RoomLimits limits;
    limits.handshakeBurst = 1e12;
    return limits;
}

struct FullRoom {
    FixedClock clock;
    RoomTable rooms;
    PeerAddress hostAddress = *peerAddressOf({"198.51.100.1", 1});
    PeerAddress lastAddress;
    KeyPair last;
    KeyPair host;

    explicit FullRoom(RoomLimits limits = unlimitedHandshakes()) : rooms(clock, limits) {
        host = generateKeyPair();
        const auto created = rooms.create(playerFor(host));
        rooms.acceptHello(hostAddress, Hello{created->codigo, "HOST", toBase64(host.publicKey), created->udpToken});
        for (std::uint16_t i = 0; i < 253; ++i) {
            last = generateKeyPair();
            const auto joined = rooms.join(created->codigo, playerFor(last));
            lastAddress = *peerAddressOf({"198.51.100.2", static_cast<std::uint16_t>(1000 + i)});
            rooms.acceptHello(lastAddress,
                              Hello{created->codigo, "CLIENTE", toBase64(last.publicKey), joined->udpToken});
        }
    }

    Bytes initiationForLast(std::uint32_t senderIndex) const {
        Bytes datagram = withIndex(kInitiationSize, 1, 4, senderIndex);
        const Mac1 mac = computeMac1(mac1KeyFor(last.publicKey), std::span(datagram).first(kInitiationMac1Offset));
        std::copy(mac.begin(), mac.end(), datagram.begin() + kInitiationMac1Offset);
        return datagram;
    }
};

void TransportByIndex(benchmark::State& state) {
    FullRoom room;
    room.rooms.route(room.hostAddress, room.initiationForLast(7));
    const Bytes data = withIndex(16 + 1200 + 16, 4, 4, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.lastAddress, data));
    }
}
BENCHMARK(TransportByIndex);

// The host's initiation for the last guest: after the first one, the host's recent target, so one
// mac1 check.
void InitiationToARecentTarget(benchmark::State& state) {
    FullRoom room;
    const Bytes initiation = room.initiationForLast(7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.hostAddress, initiation));
    }
}
BENCHMARK(InitiationToARecentTarget);

// An initiation whose mac1 fits nobody in the room: the whole search, one check per member.
void InitiationForNobody(benchmark::State& state) {
    FullRoom room;
    Bytes initiation = withIndex(kInitiationSize, 1, 4, 7);
    const Mac1 mac = computeMac1(mac1KeyFor(generateKeyPair().publicKey),
                                 std::span(initiation).first(kInitiationMac1Offset));
    std::copy(mac.begin(), mac.end(), initiation.begin() + kInitiationMac1Offset);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.hostAddress, initiation));
    }
}
BENCHMARK(InitiationForNobody);

// The host floods initiations for the last guest with default budgets; the clock stands still, so
// after its burst every one is refused before any mac1 work.
void FloodedInitiation(benchmark::State& state) {
    FullRoom room(RoomLimits{});
    const Bytes initiation = room.initiationForLast(7);
    for (int i = 0; i < 2000; ++i) {
        room.rooms.route(room.hostAddress, initiation);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.hostAddress, initiation));
    }
}
BENCHMARK(FloodedInitiation);

// Another member's initiation during that flood: the last guest to the host, after the first time
// its recent target, so one mac1 check. Its own budget (1,024) covers the iterations.
void InitiationDuringFlood(benchmark::State& state) {
    FullRoom room(RoomLimits{});
    const Bytes flood = room.initiationForLast(7);
    for (int i = 0; i < 2000; ++i) {
        room.rooms.route(room.hostAddress, flood);
    }
    Bytes initiation = withIndex(kInitiationSize, 1, 4, 9);
    const Mac1 mac = computeMac1(mac1KeyFor(room.host.publicKey), std::span(initiation).first(kInitiationMac1Offset));
    std::copy(mac.begin(), mac.end(), initiation.begin() + kInitiationMac1Offset);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.lastAddress, initiation));
    }
}
BENCHMARK(InitiationDuringFlood)->Iterations(1000);

}  // namespace
}  // namespace quintarel::coordinator
