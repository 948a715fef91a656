// Two room tables on one Redis, as two coordinator instances hold them: how long a join through one
// takes to answer, and how long until the other instance's watches are woken for it (its change
// listener, which the HTTP side's room watches hang on). The same joins on a table with no store
// give the baseline. Redis is started here, on a unix socket in a temporary folder.
//
//   shared_watch_bench [joins] [guests per room]
// (defaults 1000 and 250; printed: median, p99 and max in microseconds)
#include "common/clock.h"
#include "common/encoding.h"
#include "common/keys.h"
#include "common/logger.h"
#include "coordinator/redis_store.h"
#include "coordinator/room_table.h"
#include "coordinator/store_writer.h"

#include "support/redis_server.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace quintarel;
using namespace quintarel::coordinator;
using Micros = std::chrono::duration<double, std::micro>;

namespace {

PlayerInfo player(const KeyPair& keys) {
    PlayerInfo info;
    info.publicKey = keys.publicKey;
    info.pubkey = toBase64(keys.publicKey);
    info.nombre = "Jugador";
    info.endpointLocal = "192.168.1.10:51820";
    info.publicIp = "203.0.113.7";
    info.source = "203.0.113.7";
    return info;
}

void report(const char* what, std::vector<double> samples) {
    std::ranges::sort(samples);
    const auto at = [&](double share) {
        const auto index = static_cast<std::size_t>(share * static_cast<double>(samples.size()));
        return samples[std::min(samples.size() - 1, index)];
    };
    std::printf("%-46s median %8.1f  p99 %8.1f  max %8.1f  (%zu)\n", what, at(0.5), at(0.99), samples.back(),
                samples.size());
}

struct Instance {
    std::unique_ptr<RoomStore> store;
    std::unique_ptr<StoreWriter> writer;
    std::unique_ptr<RoomTable> rooms;

    Instance(const Clock& clock, const std::string& socket) {
        store = std::move(*openRedisStore(socket));
        Result<StoredState> kept = store->load();
        writer = std::make_unique<StoreWriter>(*store, [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            std::exit(1);
        });
        rooms = std::make_unique<RoomTable>(clock, RoomLimits{}, writer.get());
        rooms->restore(*kept);
        store->shared()->follow(applyingTo(*rooms));
    }
    ~Instance() { store->shared()->stopFollowing(); }
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t joins = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const std::size_t guestsPerRoom =
        std::clamp<std::size_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 250, 1, 250);
    // The room events' lines would outweigh the figures.
    Logger::instance().setSink([](std::string_view) {});
    testing::TempDir dir("shared-watch-bench");
    testing::RedisServer redis(dir.path());
    if (!redis.running()) {
        std::fprintf(stderr, "redis-server did not start\n");
        return 1;
    }
    SteadyClock clock;
    std::vector<KeyPair> guests(joins);
    std::ranges::generate(guests, generateKeyPair);
    const std::size_t roomCount = (joins + guestsPerRoom - 1) / guestsPerRoom;

    std::vector<double> alone;
    {
        RoomTable table(clock);
        for (std::size_t i = 0; i < joins; i += guestsPerRoom) {
            const std::string code = table.create(player(generateKeyPair()))->codigo;
            for (std::size_t j = i; j < std::min(joins, i + guestsPerRoom); ++j) {
                const auto start = std::chrono::steady_clock::now();
                (void)table.join(code, player(guests[j]));
                alone.push_back(Micros(std::chrono::steady_clock::now() - start).count());
            }
        }
    }

    Instance a(clock, redis.socket());
    Instance b(clock, redis.socket());
    std::mutex mu;
    std::condition_variable woken;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> lastWake;
    b.rooms->setChangeListener([&](std::string_view code) {
        {
            std::lock_guard lock(mu);
            lastWake[std::string(code)] = std::chrono::steady_clock::now();
        }
        woken.notify_all();
    });
    std::vector<double> joined;
    std::vector<double> reached;
    for (std::size_t r = 0; r < roomCount; ++r) {
        const std::string code = a.rooms->create(player(generateKeyPair()))->codigo;
        {
            std::unique_lock lock(mu);
            woken.wait(lock, [&] { return lastWake.contains(code); });
        }
        for (std::size_t j = r * guestsPerRoom; j < std::min(joins, (r + 1) * guestsPerRoom); ++j) {
            const auto start = std::chrono::steady_clock::now();
            const ApiResult<JoinedRoom> done = a.rooms->join(code, player(guests[j]));
            const auto answered = std::chrono::steady_clock::now();
            if (!done) {
                std::fprintf(stderr, "join refused: %s\n", done.error().text.c_str());
                return 1;
            }
            joined.push_back(Micros(answered - start).count());
            std::unique_lock lock(mu);
            woken.wait(lock, [&] { return lastWake[code] > start; });
            reached.push_back(Micros(lastWake[code] - start).count());
        }
    }
    report("join, no store (us)", alone);
    report("join through A on Redis, until answered (us)", joined);
    report("join through A until B's watches wake (us)", reached);
    return 0;
}
