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
#include <sys/stat.h>

#include <fmt/format.h>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::playerFor;

// The token hash is derived from the octet, so members with different octets also differ in their
// hash. Without `bound` the member has no relay endpoint, a case the store must keep apart from a
// bound one.
StoredMember member(std::string pubkey, std::uint8_t octet, std::optional<Endpoint> bound = std::nullopt) {
    return StoredMember{.pubkey = std::move(pubkey),
                        .nombre = "Ana",
                        .endpoint = "198.51.100.4:51820",
                        .endpointLocal = "192.168.1.10:51820",
                        .publicIp = "198.51.100.4",
                        .direct = false,
                        .localAddresses = {},
                        .source = "198.51.100.4",
                        .lastOctet = octet,
                        .udpTokenHash = hashToken("udp-" + std::to_string(octet)),
                        .relayEndpoint = bound,
                        .lastSeen = {}};
}

// The creation time is a whole number of milliseconds, the unit of the created_ms column, so a
// loaded room can compare equal to this one. Its last digits are not zero, so rounding to seconds
// would show.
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

// A change that carries a room stores it whole, members included. `lastChange` is separate from
// the room's own changeCounter, and the tests give the two different values to tell them apart.
RoomChange written(const StoredRoom& room, std::uint64_t lastChange) {
    return RoomChange{room.code, room, lastChange, std::nullopt};
}

// Neither a room nor an index entry is present, and that is what marks the change as a removal.
// The counter still travels with it, since closing a room is a change too.
RoomChange removed(std::string code, std::uint64_t lastChange) {
    return RoomChange{std::move(code), std::nullopt, lastChange, std::nullopt};
}

// The room is empty here as in a removal, so the index entry in the last field is what tells the
// two apart. No counter value goes with it; the field is just 0.
RoomChange recorded(std::string code, StoredIndex entry) {
    return RoomChange{std::move(code), std::nullopt, 0, std::move(entry)};
}

// Entries live five minutes from the time they were recorded. One recorded at now - 10min
// therefore expired at now - 5min, before an entry recorded at now arrives.
StoredIndex entry(std::uint32_t index, std::chrono::system_clock::time_point recorded) {
    return StoredIndex{.index = index,
                       .expectedSender = "guest-key",
                       .owner = "host-key",
                       .recorded = recorded,
                       .expires = recorded + 5min};
}

// A failed opening is reported with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then gets a store that keeps nothing instead of a null pointer, so
// it can go on calling through the result.
std::unique_ptr<RoomStore> openOrFail(const std::filesystem::path& path) {
    Result<std::unique_ptr<RoomStore>> store = openSqliteStore(path);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : makeNoStore();
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory and starts
// without a database file.
class SqliteStoreTest : public ::testing::Test {
protected:
    ::quintarel::testing::TempDir dir{"st-store"};
    // Built from `dir`, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::filesystem::path path = dir.path() / "rooms.db";
};

TEST_F(SqliteStoreTest, EveryKindOfChangeComesBackAfterReopening) {
    StoredRoom kept = room("ABCD", 3);
    kept.clients = {member("guest-key", 2, testing::endpoint("203.0.113.9", 40000)),
                    member("other-key", 3, testing::endpoint("2001:db8::7", 41000))};
    // Moves these two fields off the defaults that member() gives, so a column that is not written
    // or not read back makes the comparison below fail. The two guests also cover an IPv4 and an
    // IPv6 relay endpoint, and the host covers having none.
    kept.clients[1].direct = true;
    kept.clients[1].localAddresses = {"192.168.1.10:51820", "[2001:db8::5]:51820"};
    const auto now = kept.created + 1h;
    const StoredIndex fresh = entry(7, now);
    {
        auto store = openOrFail(path);
        ASSERT_TRUE(store->saveBootId("boot-1"));
        // Created, joined in a later batch, then a member left; another room created and closed, its
        // index entries with it; an entry that expired before a newer one was recorded dropped.
        ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 1), 1), written(room("WXYZ", 5), 2),
                                              recorded("ABCD", entry(8, now - 10min)), recorded("WXYZ", fresh)}));
        // The extra member is committed here and absent from the next write of the room. Writing a
        // room must therefore replace its stored member list; only adding or updating rows would
        // bring gone-key back on loading.
        StoredRoom joined = kept;
        joined.clients.push_back(member("gone-key", 4));
        ASSERT_TRUE(store->commit(std::vector{written(joined, 4), recorded("ABCD", fresh)}));
        ASSERT_TRUE(store->commit(std::vector{written(kept, 6), removed("WXYZ", 7)}));
    }
    auto reopened = openOrFail(path);
    Result<StoredState> loaded = reopened->load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->bootId, "boot-1");
    // The 7 came with the removal of WXYZ, so the highest counter has to be kept apart from the
    // rooms. Taken from the surviving room it would be 3.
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
    // The stream is a temporary: it is closed, and its text flushed, at the end of this statement,
    // before the store opens the file.
    std::ofstream(path) << "not a database, only some text long enough to be read as a header of one";
    Result<std::unique_ptr<RoomStore>> corrupt = openSqliteStore(path);
    ASSERT_FALSE(corrupt);
    EXPECT_NE(corrupt.error().find(path.string()), std::string::npos) << corrupt.error();
    EXPECT_NE(corrupt.error().find("not a database"), std::string::npos) << corrupt.error();

    // SQLite creates a missing database file but not a missing folder, so this opening fails.
    Result<std::unique_ptr<RoomStore>> missing = openSqliteStore(dir.path() / "no-such-folder" / "rooms.db");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no se pudo abrir"), std::string::npos) << missing.error();
}

// Runs `sql` on the file at `path` as another program would.
void execute(const std::filesystem::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    // sqlite3_open creates the file if it is absent. The refusal test relies on that: it removes
    // the old file and lets the SQL build a new one. A failed ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by sqlite3_exec and owned by the caller. It is null on success,
    // which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(raw);
}

// Reads the version without going through the store, whose opening would migrate the file and hide
// the answer. Read-only mode also keeps a missing file from being created. The result is -1 if the
// version cannot be read.
int schemaVersion(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        version = sqlite3_column_int(statement, 0);
    }
    // A statement must be finalized before its connection is closed, or sqlite3_close refuses with
    // SQLITE_BUSY and the connection stays open. Finalizing a null statement does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(raw);
    return version;
}

// What the first version of the schema had: the later tables and indexes dropped again.
constexpr const char* kBackToTheFirstSchema =
    "DROP TABLE schema_history; DROP INDEX members_by_key; DROP INDEX members_by_octet; "
    "ALTER TABLE members DROP COLUMN direct; ALTER TABLE members DROP COLUMN local_addresses; PRAGMA user_version = 1";

// Why the store at `path` cannot be used: at opening, or at loading what it holds.
std::string refusal(const std::filesystem::path& path) {
    Result<std::unique_ptr<RoomStore>> store = openSqliteStore(path);
    if (!store) {
        return store.error();
    }
    // Damage beyond the first page can go unnoticed until rows are read, so a successful opening
    // is followed by a load. An empty result means that both worked.
    Result<StoredState> loaded = (*store)->load();
    return loaded ? std::string() : loaded.error();
}

TEST_F(SqliteStoreTest, FilesItMustNotReadAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        const char* sql;
        std::string_view reason;
    };
    // One above the current version, so the case stays valid when the schema grows. Both strings
    // must outlive the loop, since Case keeps only a pointer and a view into them.
    const std::string newer = fmt::format("PRAGMA user_version = {}", kStoreSchemaVersion + 1);
    const std::string newerReason = fmt::format("versión {}", kStoreSchemaVersion + 1);
    for (const Case& c : {
             Case{"a newer schema", newer.c_str(), newerReason},
             Case{"another program's tables", "CREATE TABLE notes (x)", "no es una base de salas"},
         }) {
        // Each case needs a file of its own; otherwise the second would inherit the version number
        // set by the first and could be refused for that instead.
        std::filesystem::remove(path);
        execute(path, c.sql);
        const std::string why = refusal(path);
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_NE(why.find(path.string()), std::string::npos) << c.what << ": " << why;
    }
}

TEST_F(SqliteStoreTest, ADamagedFileIsRefusedWithItsNameAndTheCause) {
    {
        // The store is closed at the end of this block, before the file is measured and
        // overwritten. Closing the last connection moves what is still in the write-ahead log into
        // the main file.
        auto store = openOrFail(path);
        std::vector<RoomChange> changes;
        for (int i = 0; i < 300; ++i) {
            StoredRoom many = room(fmt::format("R{:03}", i), static_cast<std::uint64_t>(i + 1));
            many.clients = {member("guest-key", 2), member("other-key", 3)};
            changes.push_back(written(many, static_cast<std::uint64_t>(i + 1)));
        }
        ASSERT_TRUE(store->commit(changes));
    }
    // Every page but the first, where the header and the schema are, overwritten.
    const auto size = std::filesystem::file_size(path);
    // More than 16 pages of 4096 bytes, that is 65536, so there is plenty beyond the first page to
    // damage. The 300 rooms with three members each are there to reach that size.
    ASSERT_GT(size, 16 * 4096u);
    {
        // Opening for output alone would truncate the file; adding input mode keeps the first page
        // in place.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        // Exactly the rest of the file, so its length does not change and the failure comes from
        // the contents of the pages, not from a short file.
        const std::string garbage(size - 4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const std::string why = refusal(path);
    EXPECT_NE(why.find(path.string()), std::string::npos) << why;
    EXPECT_NE(why.find("dañado"), std::string::npos) << why;
}

TEST_F(SqliteStoreTest, TimesNoServiceCouldHaveWrittenAreRefused) {
    StoredRoom kept = room("ABCD", 3);
    kept.clients = {member("guest-key", 2)};
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // Each statement spoils one column and leaves the others sound, so the refusal can be traced
    // to it. Three values sit at the ends of the 64-bit range; the last is only one millisecond
    // before the epoch, so a value that would not overflow is refused as well.
    for (const char* sql : {
             "UPDATE rooms SET created_ms = 9223372036854775807",
             "UPDATE rooms SET created_ms = -9223372036854775807",
             "UPDATE indexes SET recorded_ms = 9223372036854775807",
             "UPDATE indexes SET expires_ms = -1",
         }) {
        // The previous statement has spoiled the file, so each round writes a good store first and
        // closes it before changing it from outside.
        std::filesystem::remove(path);
        {
            auto store = openOrFail(path);
            ASSERT_TRUE(store->commit(std::vector{written(kept, 3), recorded("ABCD", entry(7, now))}));
        }
        execute(path, sql);
        // Read as they are, they overflow the service's clocks.
        const std::string why = refusal(path);
        EXPECT_NE(why.find("fecha imposible"), std::string::npos) << sql << ": " << why;
        EXPECT_NE(why.find(path.string()), std::string::npos) << sql << ": " << why;
    }
}

TEST_F(SqliteStoreTest, AnOlderSchemaIsMigratedAfterACopyOfTheFileAsItWas) {
    // The members keep direct as false and have no local addresses. Going back to the first schema
    // drops those two columns, so only a room with these values can equal `kept` again after the
    // migration.
    StoredRoom kept = room("ABCD", 3);
    kept.clients = {member("guest-key", 2, testing::endpoint("203.0.113.9", 40000))};
    {
        auto store = openOrFail(path);
        ASSERT_TRUE(store->saveBootId("boot-1"));
        ASSERT_TRUE(store->commit(std::vector{written(kept, 3)}));
    }
    execute(path, kBackToTheFirstSchema);

    auto migrated = openOrFail(path);
    EXPECT_EQ(schemaVersion(path), kStoreSchemaVersion);
    // The suffix is the version the file had before the migration, here 1.
    const std::filesystem::path backup = path.string() + ".bak-1";
    ASSERT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(schemaVersion(backup), 1);
    // The lambda returns nothing so that ASSERT can be used inside it. It serves both the migrated
    // file and its copy, which must hold the same room and boot id.
    const auto expectKept = [&](RoomStore& store) {
        Result<StoredState> loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->bootId, "boot-1");
        ASSERT_EQ(loaded->rooms.size(), 1u);
        EXPECT_EQ(loaded->rooms[0], kept);
    };
    expectKept(*migrated);
    // The copy is the file as it was, which opens by migrating in turn.
    expectKept(*openOrFail(backup));
}

TEST_F(SqliteStoreTest, AMigrationThatCannotBeAppliedLeavesTheFileAsItWas) {
    {
        auto store = openOrFail(path);
        ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 3), 3)}));
    }
    // Two members with one key: what version 2 no longer allows.
    execute(path, kBackToTheFirstSchema);
    // The room has only its host, so one row is added. It repeats the pubkey but takes 2 where the
    // host has octet 1, leaving the key as the conflict. The values match the columns by position,
    // which works only after the later columns have been dropped.
    execute(path,
            "INSERT INTO members SELECT code, 1, pubkey, nombre, endpoint, endpoint_local, public_ip, source, "
            "2, udp_token_hash, relay_endpoint FROM members");

    const std::string why = refusal(path);
    EXPECT_NE(why.find("no se pudo migrar de la versión 1"), std::string::npos) << why;
    // A failed migration must not move the version number, or the next opening would take the file
    // for one already migrated. The copy is there too, because it is made before the migration is
    // tried.
    EXPECT_EQ(schemaVersion(path), 1);
    EXPECT_TRUE(std::filesystem::exists(path.string() + ".bak-1"));
}

TEST_F(SqliteStoreTest, TheFilesItCreatesAreTheirOwnersAlone) {
    const auto othersMay = [](const std::filesystem::path& file) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        // Keeps only the bits for group and others, so the expected result is none whatever the
        // owner may do. Existence is checked first, so that a missing file is reported as such.
        return std::filesystem::status(file).permissions() &
               (std::filesystem::perms::group_all | std::filesystem::perms::others_all);
    };
    // What a plain run from a shell gets: files anybody may read unless made otherwise.
    const mode_t shellMask = ::umask(022);
    {
        auto store = openOrFail(path);
        ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 3), 3)}));
        const std::filesystem::path copy = dir.path() / "copy.db";
        ASSERT_TRUE(backupSqliteStore(path, copy));
        // Checked while the store is open, because SQLite deletes the -wal and -shm files when the
        // last connection closes.
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            EXPECT_EQ(othersMay(path.string() + suffix), std::filesystem::perms::none) << suffix;
        }
        EXPECT_EQ(othersMay(copy), std::filesystem::perms::none);
    }
    // Makes the file old again, so that the next opening migrates it and leaves a .bak-1 copy to
    // inspect.
    execute(path, kBackToTheFirstSchema);
    (void)openOrFail(path);
    EXPECT_EQ(othersMay(path.string() + ".bak-1"), std::filesystem::perms::none);
    ::umask(shellMask);
}

TEST_F(SqliteStoreTest, ABackupTakenWhileTheStoreIsInUseHoldsWhatWasCommitted) {
    auto store = openOrFail(path);
    ASSERT_TRUE(store->saveBootId("boot-1"));
    ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 3), 3)}));
    const std::filesystem::path copy = dir.path() / "copy.db";
    // With the store still open, the committed room may be only in the write-ahead log, so copying
    // the main file alone could miss it. The room committed afterwards must not show up in the
    // copy.
    ASSERT_TRUE(backupSqliteStore(path, copy));
    ASSERT_TRUE(store->commit(std::vector{written(room("WXYZ", 4), 4)}));

    Result<StoredState> copied = openOrFail(copy)->load();
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->bootId, "boot-1");
    ASSERT_EQ(copied->rooms.size(), 1u);
    EXPECT_EQ(copied->rooms[0].code, "ABCD");

    // A plain SQLite open would create the missing source as an empty database and the backup
    // would seem to work; an error is expected instead.
    const Status missing = backupSqliteStore(dir.path() / "missing.db", dir.path() / "other.db");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no se pudo abrir"), std::string::npos) << missing.error();
}

// A room table on a store, started again as a restart would: a new store, writer and table.
class RestartTest : public ::testing::Test {
protected:
    // The order of these members matters. They are destroyed from last to first, so the table goes
    // before the writer it points to, and the writer before the store it refers to.
    struct Run {
        std::unique_ptr<RoomStore> store;
        std::unique_ptr<StoreWriter> writer;
        std::unique_ptr<RoomTable> rooms;
    };

    // Loads what the store holds and restores it before the table is used. The clock and the keys
    // belong to the fixture, so time runs on from one Run to the next and the same players can
    // return. A store error reported by the writer fails the test.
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
        // Leaving this block destroys the table, the writer and the store, which is the stop half
        // of the restart.
        Run first = start();
        created = first.rooms->create(playerFor(host, "Ana")).value();
        joined = first.rooms->join(created.codigo, playerFor(guest, "Luis")).value();
        ASSERT_TRUE(first.rooms->join(created.codigo, playerFor(third, "Eva")));
        ASSERT_TRUE(first.rooms->expel(created.codigo, created.adminToken, toBase64(third.publicKey)));
        ASSERT_TRUE(first.rooms->acceptHello(guestAddress, Hello{created.codigo, std::string(kRoleClient),
                                                                 toBase64(guest.publicKey), joined.udpToken}));
        ASSERT_TRUE(first.rooms->acceptHello(hostAddress, Hello{created.codigo, std::string(kRoleHost),
                                                                toBase64(host.publicKey), created.udpToken}));
        // The host's initiation carries its index 11, and the guest's response carries its own 22
        // and the host's 11. After the restart, transport for 22 must reach the guest and
        // transport for 11 the host, so both indexes have to come back from the store.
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
    // Only one guest: the expulsion of the third player was stored as well as the join before it.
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
    // The counter goes on from its stored value. Had it started again from the beginning, a reader
    // comparing it with the number it last saw could miss this change.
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
    // Two minutes have passed since the restart, so this step ends one second short of the limit,
    // and the next second reaches it. Time spent silent or stopped before the restart is not
    // counted.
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
    // Exactly one lifetime and no more, so a room whose age equals the limit already counts as
    // expired.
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

// A store whose commits wait while the test holds them, telling it when one is waiting.
class GatedStore final : public RoomStore {
public:
    Result<StoredState> load() override { return StoredState{}; }
    Status saveBootId(std::string_view) override { return {}; }
    Status reset() override { return {}; }
    // Passes straight through until hold() is called. While held, the wait gives up the mutex, so
    // release() and awaitWaitingCommit() can take it. Both sides share one condition variable with
    // different predicates, which is why everyone is notified.
    Status commit(std::span<const RoomChange>) override {
        std::unique_lock lock(mu_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        --waiting_;
        return {};
    }

    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    // The count is tested under the lock, so a commit that began waiting before this call is seen
    // too and no wake-up is lost.
    void awaitWaitingCommit() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return waiting_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool held_ = false;  // mu_
    int waiting_ = 0;    // mu_
};

TEST(CommittedAnswersTest, NoAnswerTellsOfAChangeBeforeItIsCommitted) {
    ::quintarel::testing::LogCapture logs;
    testing::FakeClock clock;
    GatedStore store;
    StoreWriter writer(store, [](std::string_view line) { FAIL() << line; });
    RoomTable rooms(clock, RoomLimits{}, &writer);
    const KeyPair host = generateKeyPair();
    const KeyPair guest = generateKeyPair();
    // Created before the store is held, so this commit goes through and the room's first counter
    // can be read without waiting.
    const CreatedRoom created = rooms.create(playerFor(host, "Ana")).value();
    const std::uint64_t before = rooms.changeCounterOf(created.codigo).value();

    store.hold();
    auto join = std::async(std::launch::async, [&] { return rooms.join(created.codigo, playerFor(guest, "Luis")); });
    // Ensures that the join has reached its commit before the reads start. Otherwise a read could
    // run ahead of the join and answer from the old table.
    store.awaitWaitingCommit();
    // Each reads the table as the join left it: answered now, a crash before the commit would take
    // back what it told (a "cambios" that goes back, a member who was never kept).
    const std::vector<std::function<bool()>> reads = {
        [&] { return rooms.state(created.codigo).value().clientes.size() == 1; },
        [&] { return rooms.changeCounterOf(created.codigo).value() > before; },
        [&] { return rooms.join(created.codigo, playerFor(guest, "Luis")).error().status == 409; },
    };
    std::vector<std::future<bool>> answers;
    for (const auto& read : reads) {
        // The async policy is required: a deferred call would not run until get(), and wait_for
        // would report deferred instead of timeout.
        answers.push_back(std::async(std::launch::async, read));
        EXPECT_EQ(answers.back().wait_for(100ms), std::future_status::timeout) << "read " << answers.size();
    }
    // Must come before the get() calls below, which would otherwise wait forever on a commit that
    // nobody lets go.
    store.release();
    EXPECT_TRUE(join.get());
    for (auto& answer : answers) {
        EXPECT_TRUE(answer.get());
    }
}

TEST(CoordinatorRestartTest, TheBootIdIsKeptOnTheSameStoreUntilTheStateIsReset) {
    ::quintarel::testing::LogCapture logs;
    ::quintarel::testing::TempDir dir{"st-boot"};
    // Runs one coordinator just long enough to read its boot id. It is destroyed on return, so the
    // next call opens the same store after this one has let go of it. Port 0 lets the system
    // choose free ports each time.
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
    // The id made by the reset is itself stored, so a later start without a reset finds it again.
    EXPECT_EQ(startOn(false), reset);
}

TEST(StoreLocationTest, NamesNoStoreOrAnSqliteFile) {
    EXPECT_EQ(parseStoreLocation("none")->kind, StoreLocation::Kind::None);
    const Result<StoreLocation> sqlite = parseStoreLocation("sqlite:/var/lib/quintarel-coordinator/rooms.db");
    ASSERT_TRUE(sqlite);
    EXPECT_EQ(sqlite->kind, StoreLocation::Kind::Sqlite);
    EXPECT_EQ(sqlite->path, "/var/lib/quintarel-coordinator/rooms.db");
    // A scheme with no path after it is refused, as is an unknown scheme, and "None" shows that
    // the names are case-sensitive.
    for (std::string_view wrong : {"", "sqlite:", "redis:x", "None"}) {
        EXPECT_FALSE(parseStoreLocation(wrong)) << wrong;
    }
}

}  // namespace
}  // namespace quintarel::coordinator
