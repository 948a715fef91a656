// What one datagram costs the relay, and what its index entries take, without sockets:
// - in a full room (the host and 253 guests): transport data found by receiver index, against a
//   handshake initiation to one of the sender's recent targets (one mac1 check); while one member
//   floods initiations, what each of the flood's datagrams costs once its budget is spent, and what
//   another member's initiation costs meanwhile;
// - by room size: a full scan, an initiation that fits nobody and so is checked against every other
//   member's key, alone and with four threads scanning at once;
// - the ways of keeping BLAKE2s contexts for those checks that the relay could take;
// - the heap one index entry takes.
#include "common/encoding.h"
#include "common/net/endpoint.h"
#include "common/wireguard/mac1.h"
#include "common/wireguard/messages.h"
#include "coordinator/room_table.h"
#include "tests/support/fake_clock.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>
#include <vector>

namespace quintarel::coordinator {
namespace {

constexpr auto kMac1At = wireguard::mac1Offset(wireguard::kInitiationSize);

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

Bytes initiationFor(const Key& receiver, std::uint32_t senderIndex) {
    Bytes datagram = withIndex(wireguard::kInitiationSize, 1, 4, senderIndex);
    const wireguard::Mac mac = wireguard::mac1Of(wireguard::mac1KeyFor(receiver), datagram);
    std::copy(mac.begin(), mac.end(), datagram.begin() + static_cast<std::ptrdiff_t>(kMac1At));
    return datagram;
}

// Handshake and scan budgets that never run out, to measure the mac1 search itself.
RoomLimits unlimitedHandshakes() {
    RoomLimits limits;
    limits.handshakeBurst = 1e12;
    limits.scanCheckBurstPerMember = 1e15;
    return limits;
}

struct Room {
    quintarel::testing::FakeClock clock;
    RoomTable rooms;
    Endpoint hostAddress = *parseEndpoint("198.51.100.1:1");
    Endpoint lastAddress;
    KeyPair last;
    KeyPair host;

    explicit Room(std::size_t members, RoomLimits limits = unlimitedHandshakes()) : rooms(clock, limits) {
        host = generateKeyPair();
        const auto created = rooms.create(playerFor(host));
        rooms.acceptHello(hostAddress, Hello{created->codigo, "HOST", toBase64(host.publicKey), created->udpToken});
        for (std::uint16_t i = 1; i < members; ++i) {
            last = generateKeyPair();
            const auto joined = rooms.join(created->codigo, playerFor(last));
            lastAddress = *parseEndpoint("198.51.100.2:" + std::to_string(1000 + i));
            rooms.acceptHello(lastAddress,
                              Hello{created->codigo, "CLIENTE", toBase64(last.publicKey), joined->udpToken});
        }
    }
};

constexpr std::size_t kFullRoom = 254;

void TransportByIndex(benchmark::State& state) {
    Room room(kFullRoom);
    room.rooms.route(room.hostAddress, initiationFor(room.last.publicKey, 7));
    const Bytes data = withIndex(16 + 1200 + 16, 4, 4, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.lastAddress, data));
    }
}
BENCHMARK(TransportByIndex);

// The host's initiation for the last guest: after the first one, the host's recent target, so one
// mac1 check.
void InitiationToARecentTarget(benchmark::State& state) {
    Room room(kFullRoom);
    const Bytes initiation = initiationFor(room.last.publicKey, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.hostAddress, initiation));
    }
}
BENCHMARK(InitiationToARecentTarget);

// An initiation whose mac1 fits nobody in a room of the argument's size: the whole scan, a check per
// other member. With several threads, each scans in a room of its own, as the relay's threads do for
// senders of different rooms.
void FullScan(benchmark::State& state) {
    Room room(static_cast<std::size_t>(state.range(0)));
    const Bytes initiation = initiationFor(generateKeyPair().publicKey, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.hostAddress, initiation));
    }
    if (state.threads() == 1) {
        state.counters["per_check"] = benchmark::Counter(static_cast<double>(state.range(0) - 1),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
    }
}
BENCHMARK(FullScan)->Arg(2)->Arg(8)->Arg(32)->Arg(128)->Arg(254)->UseRealTime();
BENCHMARK(FullScan)->Arg(254)->Threads(4)->UseRealTime();

// The host floods initiations for the last guest with default budgets; the clock stands still, so
// after its burst every one is refused before any mac1 work.
void FloodedInitiation(benchmark::State& state) {
    Room room(kFullRoom, RoomLimits{});
    const Bytes initiation = initiationFor(room.last.publicKey, 7);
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
    Room room(kFullRoom, RoomLimits{});
    const Bytes flood = initiationFor(room.last.publicKey, 7);
    for (int i = 0; i < 2000; ++i) {
        room.rooms.route(room.hostAddress, flood);
    }
    const Bytes initiation = initiationFor(room.host.publicKey, 9);
    for (auto _ : state) {
        benchmark::DoNotOptimize(room.rooms.route(room.lastAddress, initiation));
    }
}
BENCHMARK(InitiationDuringFlood)->Iterations(1000);

// One mac1 check of an initiation against one of 254 keys, as the relay could keep its BLAKE2s
// contexts: 0, one context keyed anew for each key (what Mac1Check does); 1, a context made and
// freed for each check; 2, one prepared per key and copied for each check.
void Mac1Forms(benchmark::State& state) {
    struct Free {
        void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
    };
    using Context = std::unique_ptr<EVP_MAC_CTX, Free>;
    const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr),
                                                                 &EVP_MAC_free);
    std::size_t size = wireguard::Mac{}.size();
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
    std::vector<wireguard::Mac1Key> keys;
    std::vector<Context> prepared;
    for (std::size_t i = 0; i < kFullRoom; ++i) {
        keys.push_back(wireguard::mac1KeyFor(generateKeyPair().publicKey));
        prepared.emplace_back(EVP_MAC_CTX_new(mac.get()));
        EVP_MAC_init(prepared.back().get(), keys.back().data(), keys.back().size(), params);
    }
    const Bytes initiation = initiationFor(generateKeyPair().publicKey, 7);
    Context reused(EVP_MAC_CTX_new(mac.get()));
    EVP_MAC_CTX_set_params(reused.get(), params);
    wireguard::Mac out{};
    std::size_t written = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        i = (i + 1) % kFullRoom;
        Context own;
        EVP_MAC_CTX* context = reused.get();
        if (state.range(0) == 0) {
            EVP_MAC_init(context, keys[i].data(), keys[i].size(), nullptr);
        } else if (state.range(0) == 1) {
            own.reset(EVP_MAC_CTX_new(mac.get()));
            context = own.get();
            EVP_MAC_init(context, keys[i].data(), keys[i].size(), params);
        } else {
            own.reset(EVP_MAC_CTX_dup(prepared[i].get()));
            context = own.get();
        }
        EVP_MAC_update(context, initiation.data(), kMac1At);
        EVP_MAC_final(context, out.data(), &written, out.size());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(Mac1Forms)->DenseRange(0, 2)->Threads(1)->Threads(4)->UseRealTime();

// The heap one index entry takes: 200,000 fresh indexes announced by the host for the last guest, on
// quotas that hold them all, and glibc's count of the bytes in use before and after.
void IndexEntryMemory(benchmark::State& state) {
    constexpr std::uint32_t kEntries = 200000;
    for (auto _ : state) {
        RoomLimits limits = unlimitedHandshakes();
        limits.indexesPerMember = limits.minIndexesPerMember = 1 << 20;
        Room room(2, limits);
        const std::size_t before = mallinfo2().uordblks;
        for (std::uint32_t index = 1; index <= kEntries; ++index) {
            room.rooms.route(room.hostAddress, initiationFor(room.last.publicKey, index));
        }
        const std::size_t after = mallinfo2().uordblks;
        state.counters["bytes_per_entry"] = static_cast<double>(after - before) / kEntries;
    }
}
BENCHMARK(IndexEntryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quintarel::coordinator
