// The store under the room table: what it writes comes back as it was, what it cannot read is
// refused with the reason, and a table or a service started again on it carries on where it was.
#include "coordinator/coordinator.h"
#include "coordinator/room_store.h"
#include "coordinator/room_table.h"
#include "coordinator/sqlite_store.h"
#include "coordinator/store_writer.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::playerFor;

StoredMember member(std::string pubkey, std::uint8_t octet, std::optional<Endpoint> bound = std::nullopt) {
    return StoredMember{.pubkey = std::move(pubkey),
                        .nombre = "Ana",
                        .endpoint = "198.51.100.4:51820",
                        .endpointLocal = "192.168.1.10:51820",
                        .publicIp = "198.51.100.4",
                        .source = "198.51.100.4",
                        .lastOctet = octet,
                        .udpTokenHash = hashToken("udp-" + std::to_string(octet)),
                        .relayEndpoint = bound,
                        .lastSeen = {}};
}

StoredRoom room(std::string code, std::uint64_t cambios) {
    return StoredRoom{.code = std::move(code),
                      .adminTokenHash = hashToken("admin"),
                      .created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)),
                      .changeCounter = cambios,
                      .host = member("host-key", 1),
                      .clients = {},
                      .relay = {},
                      .lastRead = {}};
}

RoomChange written(const StoredRoom& room, std::uint64_t lastChange) {
    return RoomChange{room.code, room, lastChange, std::nullopt};
}

RoomChange removed(std::string code, std::uint64_t lastChange) {
    return RoomChange{std::move(code), std::nullopt, lastChange, std::nullopt};
}

RoomChange recorded(std::string code, StoredIndex entry) {
    return RoomChange{std::move(code), std::nullopt, 0, std::move(entry)};
}

StoredIndex entry(std::uint32_t index, std::chrono::system_clock::time_point recorded) {
    return StoredIndex{.index = index,
                       .expectedSender = "guest-key",
                       .owner = "host-key",
                       .recorded = recorded,
                       .expires = recorded + 5min};
}

std::unique_ptr<RoomStore> openOrFail(const std::filesystem::path& path) {
    Result<std::unique_ptr<RoomStore>> store = openSqliteStore(path);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : makeNoStore();
}

class SqliteStoreTest : public ::testing::Test {
protected:
    ::quintarel::testing::TempDir dir{"st-store"};
    std::filesystem::path path = dir.path() / "rooms.db";
};

TEST_F(SqliteStoreTest, EveryKindOfChangeComesBackAfterReopening) {
    StoredRoom kept = room("ABCD", 3);
    kept.clients = {member("guest-key", 2, testing::endpoint("203.0.113.9", 40000)),
                    member("other-key", 3, testing::endpoint("2001:db8::7", 41000))};
    const auto now = kept.created + 1h;
    const StoredIndex fresh = entry(7, now);
    {
        auto store = openOrFail(path);
        ASSERT_TRUE(store->saveBootId("boot-1"));
        // Created, joined in a later batch, then a member left; another room created and closed, its
        // index entries with it; an entry that expired before a newer one was recorded dropped.
        ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 1), 1), written(room("WXYZ", 5), 2),
                                              recorded("ABCD", entry(8, now - 10min)), recorded("WXYZ", fresh)}));
        StoredRoom joined = kept;
        joined.clients.push_back(member("gone-key", 4));
        ASSERT_TRUE(store->commit(std::vector{written(joined, 4), recorded("ABCD", fresh)}));
        ASSERT_TRUE(store->commit(std::vector{written(kept, 6), removed("WXYZ", 7)}));
    }
    auto reopened = openOrFail(path);
    Result<StoredState> loaded = reopened->load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->bootId, "boot-1");
    EXPECT_EQ(loaded->lastChange, 7u);
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0], kept);
    EXPECT_EQ(loaded->indexes, (std::map<std::string, std::vector<StoredIndex>, std::less<>>{{"ABCD", {fresh}}}));

    ASSERT_TRUE(reopened->reset());
    loaded = reopened->load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->bootId);
    EXPECT_TRUE(loaded->rooms.empty());
    EXPECT_TRUE(loaded->indexes.empty());
    EXPECT_EQ(loaded->lastChange, 7u) << "cambios never go back, not even after a reset";
}

TEST_F(SqliteStoreTest, AFileItCannotReadIsRefusedWithItsNameAndTheCause) {
    std::ofstream(path) << "not a database, only some text long enough to be read as a header of one";
    Result<std::unique_ptr<RoomStore>> corrupt = openSqliteStore(path);
    ASSERT_FALSE(corrupt);
    EXPECT_NE(corrupt.error().find(path.string()), std::string::npos) << corrupt.error();
    EXPECT_NE(corrupt.error().find("not a database"), std::string::npos) << corrupt.error();

    Result<std::unique_ptr<RoomStore>> missing = openSqliteStore(dir.path() / "no-such-folder" / "rooms.db");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no se pudo abrir"), std::string::npos) << missing.error();
}

TEST_F(SqliteStoreTest, ANewerSchemaIsRefused) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE later (x); PRAGMA user_version = 2", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    Result<std::unique_ptr<RoomStore>> newer = openSqliteStore(path);
    ASSERT_FALSE(newer);
    EXPECT_NE(newer.error().find("versión 2"), std::string::npos) << newer.error();
}

// A room table on a store, started again as a restart would: a new store, writer and table.
class RestartTest : public ::testing::Test {
protected:
    struct Run {
        std::unique_ptr<RoomStore> store;
        std::unique_ptr<StoreWriter> writer;
        std::unique_ptr<RoomTable> rooms;
    };

    Run start() {
        Run run;
        run.store = openOrFail(path);
        Result<StoredState> kept = run.store->load();
        EXPECT_TRUE(kept);
        run.writer = std::make_unique<StoreWriter>(*run.store, [](std::string_view line) { FAIL() << line; });
        run.rooms = std::make_unique<RoomTable>(clock, RoomLimits{}, run.writer.get());
        run.rooms->restore(kept.value_or(StoredState{}));
        return run;
    }

    ::quintarel::testing::LogCapture logs;
    ::quintarel::testing::TempDir dir{"st-restart"};
    std::filesystem::path path = dir.path() / "rooms.db";
    testing::FakeClock clock;
    KeyPair host = generateKeyPair();
    KeyPair guest = generateKeyPair();
    KeyPair third = generateKeyPair();
};

TEST_F(RestartTest, TheRoomItsMembersTheirTokensAndItsCounterOutliveTheTable) {
    const Endpoint hostAddress = testing::peer("198.51.100.4", 51820);
    const Endpoint guestAddress = testing::peer("203.0.113.9", 40000);
    CreatedRoom created;
    JoinedRoom joined;
    RoomView before;
    {
        Run first = start();
        created = first.rooms->create(playerFor(host, "Ana")).value();
        joined = first.rooms->join(created.codigo, playerFor(guest, "Luis")).value();
        ASSERT_TRUE(first.rooms->join(created.codigo, playerFor(third, "Eva")));
        ASSERT_TRUE(first.rooms->expel(created.codigo, created.adminToken, toBase64(third.publicKey)));
        ASSERT_TRUE(first.rooms->acceptHello(guestAddress, Hello{created.codigo, std::string(kRoleClient),
                                                                 toBase64(guest.publicKey), joined.udpToken}));
        ASSERT_TRUE(first.rooms->acceptHello(hostAddress, Hello{created.codigo, std::string(kRoleHost),
                                                                toBase64(host.publicKey), created.udpToken}));
        ASSERT_EQ(first.rooms->route(hostAddress, testing::initiation(11, guest.publicKey)), guestAddress);
        ASSERT_EQ(first.rooms->route(guestAddress, testing::response(22, 11, host.publicKey)), hostAddress);
        before = first.rooms->state(created.codigo).value();
    }
    clock.advance(5s);

    Run second = start();
    const ApiResult<RoomView> after = second.rooms->state(created.codigo);
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->cambios, before.cambios);
    EXPECT_EQ(after->host.pubkey, before.host.pubkey);
    ASSERT_EQ(after->clientes.size(), 1u);
    EXPECT_EQ(after->clientes[0].pubkey, toBase64(guest.publicKey));
    EXPECT_EQ(after->clientes[0].virtualIp, joined.virtualIp);
    EXPECT_EQ(after->clientes[0].endpoint, formatEndpoint(guestAddress)) << "the relay binding is kept";
    // The session's transport goes on without a new handshake.
    EXPECT_EQ(second.rooms->route(hostAddress, testing::transport(22)), guestAddress);
    EXPECT_EQ(second.rooms->route(guestAddress, testing::transport(11)), hostAddress);

    // The tokens handed out before still work; nothing else does.
    EXPECT_TRUE(second.rooms->acceptHello(guestAddress, Hello{created.codigo, std::string(kRoleClient),
                                                              toBase64(guest.publicKey), joined.udpToken}));
    EXPECT_FALSE(second.rooms->close(created.codigo, "not-the-token"));
    const ApiResult<JoinedRoom> again = second.rooms->join(created.codigo, playerFor(third, "Eva"));
    ASSERT_TRUE(again);
    EXPECT_GT(second.rooms->state(created.codigo)->cambios, before.cambios);
    EXPECT_TRUE(second.rooms->close(created.codigo, created.adminToken));
    EXPECT_EQ(second.rooms->roomCount(), 0u);
}

TEST_F(RestartTest, ARestartRemovesNobodyHowEverLongTheServiceWasDown) {
    CreatedRoom created;
    {
        Run first = start();
        created = first.rooms->create(playerFor(host, "Ana")).value();
        const JoinedRoom joined = first.rooms->join(created.codigo, playerFor(guest, "Luis")).value();
        ASSERT_TRUE(first.rooms->acceptHello(testing::peer("203.0.113.9", 40000),
                                             Hello{created.codigo, std::string(kRoleClient), toBase64(guest.publicKey),
                                                   joined.udpToken}));
        clock.advance(2min);
        ASSERT_EQ(first.rooms->state(created.codigo)->clientes.size(), 1u);
    }
    clock.advance(10min);

    // The guest's binding counts as heard from at the restart: it has the whole limit again.
    Run second = start();
    const auto guests = [&] { return second.rooms->state(created.codigo).value().clientes.size(); };
    clock.advance(1min);
    EXPECT_EQ(guests(), 1u);
    clock.advance(1min);
    EXPECT_EQ(guests(), 1u);
    clock.advance(RoomLimits{}.silentGuestLifetime - 2min - 1s);
    EXPECT_EQ(guests(), 1u);
    clock.advance(1s);
    EXPECT_EQ(guests(), 0u);
}

TEST_F(RestartTest, ARoomPastItsLifetimeIsDroppedAndAClosedOneStaysClosed) {
    std::string expired;
    std::string closed;
    {
        Run first = start();
        expired = first.rooms->create(playerFor(host, "Ana")).value().codigo;
        const CreatedRoom other = first.rooms->create(playerFor(guest, "Luis")).value();
        closed = other.codigo;
        ASSERT_TRUE(first.rooms->close(closed, other.adminToken));
    }
    clock.advance(RoomLimits{}.roomLifetime);
    {
        Run second = start();
        EXPECT_EQ(second.rooms->roomCount(), 0u);
        EXPECT_FALSE(second.rooms->state(expired));
        EXPECT_FALSE(second.rooms->state(closed));
    }
    Run last = start();
    EXPECT_EQ(last.rooms->roomCount(), 0u) << "the expired room was removed from the store too";
}

TEST(CoordinatorRestartTest, TheBootIdIsKeptOnTheSameStoreUntilTheStateIsReset) {
    ::quintarel::testing::LogCapture logs;
    ::quintarel::testing::TempDir dir{"st-boot"};
    const auto startOn = [&](bool reset) {
        CoordinatorOptions options;
        options.http = testing::endpoint("127.0.0.1", 0);
        options.relay = testing::endpoint("127.0.0.1", 0);
        options.apiKey = "key";
        options.store = StoreLocation{StoreLocation::Kind::Sqlite, dir.path() / "rooms.db"};
        options.resetState = reset;
        auto started = Coordinator::start(std::move(options));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        return started ? (*started)->bootId() : std::string();
    };
    const std::string first = startOn(false);
    EXPECT_EQ(startOn(false), first);
    const std::string reset = startOn(true);
    EXPECT_NE(reset, first);
    EXPECT_EQ(startOn(false), reset);
}

TEST(StoreLocationTest, NamesNoStoreOrAnSqliteFile) {
    EXPECT_EQ(parseStoreLocation("none")->kind, StoreLocation::Kind::None);
    const Result<StoreLocation> sqlite = parseStoreLocation("sqlite:/var/lib/quintarel-coordinator/rooms.db");
    ASSERT_TRUE(sqlite);
    EXPECT_EQ(sqlite->kind, StoreLocation::Kind::Sqlite);
    EXPECT_EQ(sqlite->path, "/var/lib/quintarel-coordinator/rooms.db");
    for (std::string_view wrong : {"", "sqlite:", "redis:x", "None"}) {
        EXPECT_FALSE(parseStoreLocation(wrong)) << wrong;
    }
}

}  // namespace
}  // namespace quintarel::coordinator
