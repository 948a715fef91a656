/*
 * Keeps the rooms, their members and their indexes in one SQLite file. openSqliteStore opens the
 * file, brings its schema up to date, turns on the WAL and only then prepares the statements,
 * which need the final tables. From there load reads the whole state back, and commit writes a
 * batch of changes in one transaction through the prepared statements. A second connection, on a
 * thread of its own, moves the WAL into the file meanwhile. Failures come back as text that names
 * the database.
 */
#include "coordinator/sqlite_store.h"

#include "common/logger.h"
#include "coordinator/command_line.h"

#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quintarel::coordinator {

namespace {

// The first schema; every later version is a migration below, so that a new file and an upgraded one
// end up the same.
constexpr std::string_view kFirstSchema = R"(
CREATE TABLE state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    boot_id TEXT,
    last_change INTEGER NOT NULL
);
INSERT INTO state (id, boot_id, last_change) VALUES (1, NULL, 0);
CREATE TABLE rooms (
    code TEXT PRIMARY KEY,
    admin_token_hash BLOB NOT NULL,
    created_ms INTEGER NOT NULL,
    cambios INTEGER NOT NULL
);
CREATE TABLE members (
    code TEXT NOT NULL,
    position INTEGER NOT NULL,
    pubkey TEXT NOT NULL,
    nombre TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    endpoint_local TEXT NOT NULL,
    public_ip TEXT NOT NULL,
    source TEXT NOT NULL,
    last_octet INTEGER NOT NULL,
    udp_token_hash BLOB NOT NULL,
    relay_endpoint TEXT,
    PRIMARY KEY (code, position)
);
CREATE TABLE indexes (
    code TEXT NOT NULL,
    idx INTEGER NOT NULL,
    expected_sender TEXT NOT NULL,
    owner TEXT NOT NULL,
    recorded_ms INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL,
    PRIMARY KEY (code, idx, expected_sender)
);
CREATE INDEX indexes_by_expiry ON indexes (expires_ms);
)";

// kMigrations[i] takes a database from version i + 1 to i + 2, in one transaction with the others.
constexpr std::array<std::string_view, kStoreSchemaVersion - 1> kMigrations = {
    // 2: which versions the file went through and where its copy from before each went; a key and an
    // address appear once in a room.
    R"(
CREATE TABLE schema_history (
    version INTEGER PRIMARY KEY,
    applied_ms INTEGER NOT NULL,
    backup TEXT
);
CREATE UNIQUE INDEX members_by_key ON members (code, pubkey);
CREATE UNIQUE INDEX members_by_octet ON members (code, last_octet);
)",
    // 3: whether a member takes direct paths, and its local addresses then (space-separated).
    R"(
ALTER TABLE members ADD COLUMN direct INTEGER NOT NULL DEFAULT 0;
ALTER TABLE members ADD COLUMN local_addresses TEXT NOT NULL DEFAULT '';
)",
};

// sqlite3_close_v2 does not refuse a connection that still has unfinalized statements; it puts off
// the closing until the last of them is gone.
struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
// sqlite3_finalize repeats the error of the last step, which the caller of that step has already
// seen, so its result is dropped.
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// SQLite's message, saying so when the file is damaged or is no database at all.
std::string describeError(sqlite3* db) {
    // Code and message belong to the latest call on this connection, so an error must be described
    // before another call, such as a ROLLBACK, replaces it.
    const int code = sqlite3_errcode(db);
    const std::string message = sqlite3_errmsg(db);
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        return "el fichero está dañado o no es una base SQLite (" + message + ")";
    }
    return message;
}

// How often the WAL is folded into the database file: it then holds about a second of changes.
constexpr std::chrono::seconds kCheckpointPeriod{1};

// The text is fetched before its length, because sqlite3_column_bytes measures the form the column
// was last converted to. The length also keeps any zero byte inside the value. A NULL column gives
// an empty string, so callers that must tell the two apart check the column type first.
std::string text(sqlite3_stmt* statement, int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value != nullptr ? std::string(reinterpret_cast<const char*>(value),
                                          static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                            : std::string();
}

// Times are stored as whole milliseconds, so whatever is finer is cut off and a time read back can
// be slightly earlier than the one written.
sqlite3_int64 milliseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Overflows for values far outside the clock's range, so a value from the file has to pass the
// bounds in readTime first.
std::chrono::system_clock::time_point wallTime(sqlite3_int64 milliseconds) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds));
}

// A time the file holds, in milliseconds since 1970; false for one before 1970 or past about 2116,
// which only a damaged file holds and which would overflow the clocks the service computes with.
bool readTime(sqlite3_stmt* statement, int column, std::chrono::system_clock::time_point& time) {
    // Half of the clock's range, so that adding or subtracting ordinary durations afterwards still
    // fits. The comparison is made on the stored integer, before the conversion that could
    // overflow.
    constexpr sqlite3_int64 kLatest =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::duration::max() / 2).count();
    const sqlite3_int64 stored = sqlite3_column_int64(statement, column);
    if (stored < 0 || stored > kLatest) {
        return false;
    }
    time = wallTime(stored);
    return true;
}

// The words of a space-separated list; none for an empty text.
std::vector<std::string> splitWords(std::string_view list) {
    std::vector<std::string> words;
    while (!list.empty()) {
        const std::size_t space = list.find(' ');
        // A space at the front means an empty word, which is skipped: "a  b" with two spaces gives
        // "a" and "b". When no space is left, substr takes the rest as the last word.
        if (space != 0) {
            words.emplace_back(list.substr(0, space));
        }
        list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    }
    return words;
}

// A stored hash must have exactly the size of TokenHash; a shorter, longer or NULL one gives false
// and leaves `hash` as it was. Checking first also keeps memcpy within the blob.
bool readHash(sqlite3_stmt* statement, int column, TokenHash& hash) {
    if (sqlite3_column_bytes(statement, column) != static_cast<int>(hash.size())) {
        return false;
    }
    std::memcpy(hash.data(), sqlite3_column_blob(statement, column), hash.size());
    return true;
}

// Moves the WAL's pages into the database file on a thread and connection of its own, so that no
// commit, and no request waiting for one, pays for a checkpoint's copying and syncs (measured: they
// took create and join p99 from 0.5 to 3 ms). PASSIVE: it neither waits for the writer nor blocks it.
class Checkpointer {
public:
    // The thread uses db_ as soon as it starts, so db_ has to be declared, and thus built, before
    // thread_.
    explicit Checkpointer(Database db)
        : db_(std::move(db)), thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

private:
    void run(std::stop_token stop) {
        // Guards no data: the condition variable needs a locked mutex to wait on, and nothing else
        // shares this one.
        std::mutex mu;
        std::condition_variable_any wake;
        std::unique_lock lock(mu);
        for (;;) {
            // The predicate stays false, so a spurious wake-up does not cut the pause short. The
            // wait ends when the period has passed or when a stop is requested, which lets the
            // destructor join without waiting out the second.
            wake.wait_for(lock, stop, kCheckpointPeriod, [] { return false; });
            if (stop.stop_requested()) {
                return;
            }
            // A failure (the file busy, the disk full) leaves the pages in the WAL, where they are as
            // safe; the next round tries again.
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
    }

    Database db_;
    // Last: it stops, and is joined, before the connection closes.
    std::jthread thread_;
};

// Writes go through statements prepared once and reused, while load and saveBootId prepare theirs
// for the one call. Every statement runs on db_; the checkpointer has a connection of its own.
class SqliteStore final : public RoomStore {
public:
    SqliteStore(Database db, std::string name, Database checkpoints)
        : db_(std::move(db)), name_(std::move(name)), checkpointer_(std::move(checkpoints)) {}

    // Kept out of the constructor so that a failure can be returned. It has to succeed before
    // commit is called, since writeAll uses these statements without checking them. The ?N numbers
    // are the positions that writeRoom, writeMember and writeIndex bind, so a column added here
    // needs its bind there and its place in the SELECT of load.
    Status prepareStatements() {
        for (auto [statement, sql] : {
                 std::pair{&putRoom_,
                           "INSERT OR REPLACE INTO rooms (code, admin_token_hash, created_ms, cambios) "
                           "VALUES (?1, ?2, ?3, ?4)"},
                 std::pair{&putMember_,
                           "INSERT INTO members (code, position, pubkey, nombre, endpoint, "
                           "endpoint_local, public_ip, source, last_octet, udp_token_hash, "
                           "relay_endpoint, direct, local_addresses) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"},
                 std::pair{&dropRoom_, "DELETE FROM rooms WHERE code = ?1"},
                 std::pair{&dropMembers_, "DELETE FROM members WHERE code = ?1"},
                 std::pair{&putLastChange_, "UPDATE state SET last_change = MAX(last_change, ?1)"},
                 std::pair{&putIndex_,
                           "INSERT OR REPLACE INTO indexes (code, idx, expected_sender, owner, "
                           "recorded_ms, expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"},
                 std::pair{&dropIndexes_, "DELETE FROM indexes WHERE code = ?1"},
                 std::pair{&dropExpiredIndexes_, "DELETE FROM indexes WHERE expires_ms < ?1"},
             }) {
            if (Status prepared = prepare(sql, *statement); !prepared) {
                return prepared;
            }
        }
        return {};
    }

    // Reads the state row, then rooms, members and indexes, in that order, because members are
    // attached to rooms already read and indexes to rooms found to have a host. An unreadable
    // hash, time or relay address fails the whole load instead of leaving out the one row.
    Result<StoredState> load() override {
        StoredState state;
        Statement head;
        if (Status prepared = prepare("SELECT boot_id, last_change FROM state", head); !prepared) {
            return std::unexpected(prepared.error());
        }
        // SQLITE_DONE here means the query worked but the table is empty, for which SQLite has no
        // error message, so the cause is given in words.
        if (const int step = sqlite3_step(head.get()); step != SQLITE_ROW) {
            return failure(step == SQLITE_DONE ? "falta la fila de estado" : describeError(db_.get()));
        }
        // NULL, as in a new file or after reset, leaves bootId as StoredState starts it, so that
        // it is not mistaken for an empty id.
        if (sqlite3_column_type(head.get(), 0) != SQLITE_NULL) {
            state.bootId = text(head.get(), 0);
        }
        state.lastChange = static_cast<std::uint64_t>(sqlite3_column_int64(head.get(), 1));

        // Keyed by code so that member rows can find their room; the rooms also come out in the
        // order of their codes.
        std::map<std::string, StoredRoom, std::less<>> rooms;
        Statement roomRows;
        if (Status prepared = prepare("SELECT code, admin_token_hash, created_ms, cambios FROM rooms", roomRows);
            !prepared) {
            return std::unexpected(prepared.error());
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(roomRows.get())) == SQLITE_ROW) {
            StoredRoom room;
            room.code = text(roomRows.get(), 0);
            if (!readHash(roomRows.get(), 1, room.adminTokenHash)) {
                return failure("hash de token inválido en la sala " + room.code);
            }
            if (!readTime(roomRows.get(), 2, room.created)) {
                return failure("fecha imposible en la sala " + room.code);
            }
            room.changeCounter = static_cast<std::uint64_t>(sqlite3_column_int64(roomRows.get(), 3));
            rooms.emplace(room.code, std::move(room));
        }
        // The loop ends on anything that is not a row, and only SQLITE_DONE means that all of them
        // were read. Without this check an error halfway would pass for a shorter table.
        if (step != SQLITE_DONE) {
            return failure(describeError(db_.get()));
        }

        Statement memberRows;
        if (Status prepared = prepare("SELECT code, position, pubkey, nombre, endpoint, endpoint_local, public_ip, "
                                      "source, last_octet, udp_token_hash, relay_endpoint, direct, local_addresses "
                                      "FROM members "
                                      "ORDER BY code, position",
                                      memberRows);
            !prepared) {
            return std::unexpected(prepared.error());
        }
        while ((step = sqlite3_step(memberRows.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = memberRows.get();
            auto room = rooms.find(text(row, 0));
            // Member rows whose code has no room row are passed over and do not fail the load.
            if (room == rooms.end()) {
                continue;
            }
            StoredMember member{.pubkey = text(row, 2),
                                .nombre = text(row, 3),
                                .endpoint = text(row, 4),
                                .endpointLocal = text(row, 5),
                                .publicIp = text(row, 6),
                                .direct = false,
                                .localAddresses = {},
                                .source = text(row, 7),
                                .lastOctet = static_cast<std::uint8_t>(sqlite3_column_int(row, 8)),
                                .udpTokenHash = {},
                                .relayEndpoint = std::nullopt};
            if (!readHash(row, 9, member.udpTokenHash)) {
                return failure("hash de token inválido en la sala " + room->first);
            }
            // NULL stands for a member with no relay address. Other text must parse as an address
            // and port, so an empty string is not stored in place of NULL.
            if (sqlite3_column_type(row, 10) != SQLITE_NULL) {
                Result<Endpoint> bound = parseAddressPort(text(row, 10));
                if (!bound) {
                    return failure(bound.error());
                }
                member.relayEndpoint = *bound;
            }
            member.direct = sqlite3_column_int(row, 11) != 0;
            member.localAddresses = splitWords(text(row, 12));
            // Position 0 is the host and the clients follow from 1, as writeRoom numbers them. As
            // rows come ordered by position, the clients keep the order in which they were
            // written.
            if (sqlite3_column_int(row, 1) == 0) {
                room->second.host = std::move(member);
            } else {
                room->second.clients.push_back(std::move(member));
            }
        }
        if (step != SQLITE_DONE) {
            return failure(describeError(db_.get()));
        }
        for (auto& [code, room] : rooms) {
            // A room without a host row still has an empty host key here and is left out, and so
            // are its indexes, as it gets no list below.
            if (!room.host.pubkey.empty()) {
                // Makes an empty list for the room, so that the index rows below can tell a loaded
                // room from an unknown code.
                state.indexes[code];
                state.rooms.push_back(std::move(room));
            }
        }

        Statement indexRows;
        // Ordered by the time of recording, so that each room's list runs from the oldest entry to
        // the newest.
        if (Status prepared = prepare("SELECT code, idx, expected_sender, owner, recorded_ms, expires_ms "
                                      "FROM indexes ORDER BY recorded_ms",
                                      indexRows);
            !prepared) {
            return std::unexpected(prepared.error());
        }
        while ((step = sqlite3_step(indexRows.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = indexRows.get();
            auto entries = state.indexes.find(text(row, 0));
            if (entries == state.indexes.end()) {
                continue;
            }
            StoredIndex index{.index = static_cast<std::uint32_t>(sqlite3_column_int64(row, 1)),
                              .expectedSender = text(row, 2),
                              .owner = text(row, 3),
                              .recorded = {},
                              .expires = {}};
            if (!readTime(row, 4, index.recorded) || !readTime(row, 5, index.expires)) {
                return failure("fecha imposible en un índice de la sala " + entries->first);
            }
            entries->second.push_back(std::move(index));
        }
        if (step != SQLITE_DONE) {
            return failure(describeError(db_.get()));
        }
        // Removes the lists made above that no index row filled, so that only rooms with entries
        // remain in the map.
        std::erase_if(state.indexes, [](const auto& entries) { return entries.second.empty(); });
        return state;
    }

    // The state table has a single row, enforced by its CHECK on id, so the UPDATE needs no WHERE.
    Status saveBootId(std::string_view bootId) override {
        Statement update;
        if (Status prepared = prepare("UPDATE state SET boot_id = ?1", update); !prepared) {
            return prepared;
        }
        sqlite3_bind_text(update.get(), 1, bootId.data(), static_cast<int>(bootId.size()), SQLITE_TRANSIENT);
        return run(update.get());
    }

    // Writes the batch in one transaction. IMMEDIATE takes the write lock at the start, so a wait
    // for another writer happens here, before any row has been touched, and not in the middle of
    // the batch.
    Status commit(std::span<const RoomChange> changes) override {
        if (Status begun = execute("BEGIN IMMEDIATE"); !begun) {
            return begun;
        }
        Status written = writeAll(changes);
        // The error text is already held in `written`, so the ROLLBACK cannot replace it with its
        // own result. The rollback also takes back the changes of the batch that had gone through
        // before the failing one.
        if (!written) {
            (void)execute("ROLLBACK");
            return written;
        }
        return execute("COMMIT");
    }

    // Empties the rooms and forgets the boot id but leaves last_change alone, so the counter does
    // not start again from zero.
    Status reset() override {
        return execute(
            "BEGIN IMMEDIATE; DELETE FROM indexes; DELETE FROM members; DELETE FROM rooms; "
            "UPDATE state SET boot_id = NULL; COMMIT");
    }

private:
    // Applies the changes in the order given, so the last one for a room decides what is stored.
    // Each is one of three kinds: an index entry, a room to be written whole, or, with neither
    // set, a room to be deleted. It must run inside the transaction that commit opens, as it
    // returns at the first failure with the earlier writes already made.
    Status writeAll(std::span<const RoomChange> changes) {
        std::uint64_t lastChange = 0;
        std::optional<std::chrono::system_clock::time_point> newestIndex;
        for (const RoomChange& change : changes) {
            // Counted for every kind of change, index entries included, as it stands before the
            // `continue` below.
            lastChange = std::max(lastChange, change.lastChange);
            if (change.index) {
                newestIndex = std::max(newestIndex.value_or(change.index->recorded), change.index->recorded);
                if (Status put = writeIndex(change.code, *change.index); !put) {
                    return put;
                }
                continue;
            }
            // Index entries go only with a deleted room. A room that is merely rewritten keeps
            // them, as they are stored by change.index and are not part of StoredRoom.
            if (!change.room) {
                sqlite3_bind_text(dropIndexes_.get(), 1, change.code.data(), static_cast<int>(change.code.size()),
                                  SQLITE_STATIC);
                if (Status dropped = run(dropIndexes_.get()); !dropped) {
                    return dropped;
                }
            }
            // Old rows are deleted even when the room is written again: members are added by plain
            // INSERT, so rows left behind would clash on position, key or octet, and a client that
            // has left would stay in the file.
            for (sqlite3_stmt* drop : {dropMembers_.get(), dropRoom_.get()}) {
                sqlite3_bind_text(drop, 1, change.code.data(), static_cast<int>(change.code.size()), SQLITE_STATIC);
                if (Status dropped = run(drop); !dropped) {
                    return dropped;
                }
            }
            if (change.room) {
                if (Status put = writeRoom(*change.room); !put) {
                    return put;
                }
            }
        }
        // Measures expiry by the newest entry of this batch, not by the clock. If that was
        // recorded at 100000 ms, a row expiring at 99999 goes and one expiring at 100000 stays. A
        // batch without index entries deletes none.
        if (newestIndex) {
            // What expired before the newest entry was recorded is of no use to anyone.
            sqlite3_bind_int64(dropExpiredIndexes_.get(), 1, milliseconds(*newestIndex));
            if (Status dropped = run(dropExpiredIndexes_.get()); !dropped) {
                return dropped;
            }
        }
        // The statement takes the larger of the stored and the given value, so a batch with lower
        // counters cannot move last_change back: with 50 stored, a batch that reaches 47 leaves
        // 50.
        sqlite3_bind_int64(putLastChange_.get(), 1, static_cast<sqlite3_int64>(lastChange));
        return run(putLastChange_.get());
    }

    // The key is code, index and expected sender together, so recording the same three again
    // replaces the owner and both times, while the same index for another sender is a row of its
    // own.
    Status writeIndex(const std::string& code, const StoredIndex& entry) {
        sqlite3_stmt* put = putIndex_.get();
        sqlite3_bind_text(put, 1, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 2, entry.index);
        sqlite3_bind_text(put, 3, entry.expectedSender.data(), static_cast<int>(entry.expectedSender.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(put, 4, entry.owner.data(), static_cast<int>(entry.owner.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 5, milliseconds(entry.recorded));
        sqlite3_bind_int64(put, 6, milliseconds(entry.expires));
        return run(put);
    }

    // Expects the room's old member rows to be gone, which writeAll sees to. Stops at the first
    // failed row and leaves the undoing to the rollback in commit.
    Status writeRoom(const StoredRoom& room) {
        sqlite3_stmt* put = putRoom_.get();
        sqlite3_bind_text(put, 1, room.code.data(), static_cast<int>(room.code.size()), SQLITE_STATIC);
        sqlite3_bind_blob(put, 2, room.adminTokenHash.data(), static_cast<int>(room.adminTokenHash.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int64(put, 3, milliseconds(room.created));
        sqlite3_bind_int64(put, 4, static_cast<sqlite3_int64>(room.changeCounter));
        if (Status written = run(put); !written) {
            return written;
        }
        if (Status host = writeMember(room.code, 0, room.host); !host) {
            return host;
        }
        for (std::size_t i = 0; i < room.clients.size(); ++i) {
            // Client 0 is stored at position 1, since position 0 is the host's.
            if (Status client = writeMember(room.code, static_cast<int>(i + 1), room.clients[i]); !client) {
                return client;
            }
        }
        return {};
    }

    Status writeMember(const std::string& code, int position, const StoredMember& member) {
        sqlite3_stmt* put = putMember_.get();
        // SQLITE_STATIC makes SQLite keep the pointer and not the text, so each string bound this
        // way must live until `run` below has stepped the statement and cleared its bindings. An
        // empty string is bound as empty text, not as NULL, which the NOT NULL columns need.
        const auto bindText = [put](int column, const std::string& value) {
            sqlite3_bind_text(put, column, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        };
        bindText(1, code);
        sqlite3_bind_int(put, 2, position);
        bindText(3, member.pubkey);
        bindText(4, member.nombre);
        bindText(5, member.endpoint);
        bindText(6, member.endpointLocal);
        bindText(7, member.publicIp);
        bindText(8, member.source);
        sqlite3_bind_int(put, 9, member.lastOctet);
        sqlite3_bind_blob(put, 10, member.udpTokenHash.data(), static_cast<int>(member.udpTokenHash.size()),
                          SQLITE_STATIC);
        // A named local and not a temporary in the call, because the statement reads it only when
        // it runs. The same holds for `addresses` below.
        const std::string bound = member.relayEndpoint ? formatEndpoint(*member.relayEndpoint) : std::string();
        if (member.relayEndpoint) {
            bindText(11, bound);
        } else {
            sqlite3_bind_null(put, 11);
        }
        sqlite3_bind_int(put, 12, member.direct ? 1 : 0);
        // Joined by single spaces, the form splitWords takes apart in load; an address must
        // therefore contain no space. No addresses give an empty text, which is read back as an
        // empty list.
        const std::string addresses = fmt::format("{}", fmt::join(member.localAddresses, " "));
        bindText(13, addresses);
        return run(put);
    }

    // The length of -1 makes SQLite read up to the terminating zero, so `sql` must have one. A
    // statement already held is finalized by the reset, and only once the new one has compiled.
    Status prepare(const char* sql, Statement& statement) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
            return failure(describeError(db_.get()));
        }
        statement.reset(raw);
        return {};
    }

    // Runs a statement that returns no rows and makes it ready for the next use.
    Status run(sqlite3_stmt* statement) {
        // The bindings are cleared on failure as well as on success: they may point at strings of
        // the caller, which can be gone by the next use. The reset also ends the statement's hold
        // on the database, which would otherwise last until it ran again.
        const int step = sqlite3_step(statement);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (step != SQLITE_DONE) {
            return failure(describeError(db_.get()));
        }
        return {};
    }

    // For SQL without parameters or rows, where several statements may stand in one string.
    // sqlite3_exec stops at the first that fails and does not run the rest.
    Status execute(const char* sql) {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failure(describeError(db_.get()));
        }
        return {};
    }

    std::unexpected<std::string> failure(std::string_view cause) const {
        return fail(fmt::format("base de datos {}: {}", name_, cause));
    }

    // Declared before the statements so that it is destroyed after them: they are finalized first,
    // then their connection closes.
    Database db_;
    const std::string name_;
    Statement putRoom_;
    Statement putMember_;
    Statement dropRoom_;
    Statement dropMembers_;
    Statement putLastChange_;
    Statement putIndex_;
    Statement dropIndexes_;
    Statement dropExpiredIndexes_;
    // Destroyed first: its connection closes before the writer's, which, as the last one, folds the
    // WAL back into the file.
    Checkpointer checkpointer_;
};

Result<int> readInteger(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        return fail(describeError(db));
    }
    // Owns the statement from here on, so that both returns below finalize it.
    const Statement query(raw);
    if (sqlite3_step(query.get()) != SQLITE_ROW) {
        return fail(describeError(db));
    }
    return sqlite3_column_int(query.get(), 0);
}

// Opens the database file `name` to read and write, creating it when missing. One it creates is
// readable by its owner alone whatever the umask, since it holds members' names, addresses and
// token hashes; SQLite gives the WAL and shared-memory files it makes later the same mode.
Result<Database> openOwnerOnly(const std::string& name) {
    std::error_code unknown;
    // Asked before opening, since the open creates the file and the question would then be
    // answered yes. When the check itself fails it gives false, and the mode is set as for a new
    // file.
    const bool existed = std::filesystem::exists(name, unknown);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Taken into ownership before the result is looked at, because SQLite usually hands out a
    // connection even when the open fails, and that one must be closed too. The handle is null
    // when there was no memory for it; the message then comes from the code alone.
    Database db(raw);
    if (opened != SQLITE_OK) {
        return fail(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened));
    }
    if (!existed) {
        std::error_code denied;
        std::filesystem::permissions(name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, denied);
        if (denied) {
            return fail("no se pudo dejar el fichero solo para su dueño: " + denied.message());
        }
    }
    return db;
}

// Copies the whole of `from` into the file `to`, replaced, as one consistent read of it.
Status copyDatabase(sqlite3* from, const std::string& to) {
    Result<Database> opened = openOwnerOnly(to);
    if (!opened) {
        return fail(fmt::format("no se pudo abrir {}: {}", to, opened.error()));
    }
    const Database copy = std::move(*opened);
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", from, "main");
    if (backup == nullptr) {
        return fail(fmt::format("no se pudo copiar en {}: {}", to, sqlite3_errmsg(copy.get())));
    }
    // -1 copies all remaining pages in this one step, so the source is read in a single go.
    const int stepped = sqlite3_backup_step(backup, -1);
    // Must be called even when the step failed, as it frees the backup object. The step's error is
    // preferred below, being the earlier cause.
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
        return fail(fmt::format("no se pudo copiar en {}: {}", to,
                                sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished)));
    }
    return {};
}

// Brings the schema to this build's version: creates it in an empty file; migrates an older one forward
// in one transaction, after a copy of the file as it was (FILE.bak-<version>); refuses a newer one,
// and a file that holds tables of something else.
Status upgradeSchema(sqlite3* db, const std::string& name) {
    const auto failure = [&name](std::string_view cause) {
        return fail(fmt::format("base de datos {}: {}", name, cause));
    };
    // SQLite gives 0 for a file that never had user_version set. That is either a new, empty file
    // or a database of another program, and the table count below tells which.
    Result<int> found = readInteger(db, "PRAGMA user_version");
    if (!found) {
        return failure(found.error());
    }
    if (*found > kStoreSchemaVersion) {
        return failure(fmt::format("su esquema es la versión {}, más nueva que la {} de este coordinador", *found,
                                   kStoreSchemaVersion));
    }
    if (*found == kStoreSchemaVersion) {
        return {};
    }
    // The whole upgrade is gathered in one script that opens a transaction and does not close it:
    // `apply` adds the history row and the version before it commits.
    std::string script = "BEGIN IMMEDIATE;";
    std::optional<std::string> backup;
    if (*found == 0) {
        Result<int> tables = readInteger(db, "SELECT count(*) FROM sqlite_schema");
        if (!tables) {
            return failure(tables.error());
        }
        if (*tables != 0) {
            return failure("no es una base de salas de este coordinador (tiene tablas, pero no versión de esquema)");
        }
        script += kFirstSchema;
    } else {
        // A file rooms.db at version 2 is copied to rooms.db.bak-2. The copy is made before the
        // script runs, and if it fails nothing is migrated.
        backup = fmt::format("{}.bak-{}", name, *found);
        if (Status copied = copyDatabase(db, *backup); !copied) {
            return failure("copia previa a la migración: " + copied.error());
        }
    }
    // A file at version 1 starts with kMigrations[0], one at version 2 with kMigrations[1]. A new
    // file has version 0 but has just been given the first schema, so it counts as version 1 and
    // goes through every migration.
    for (int version = std::max(*found, 1); version < kStoreSchemaVersion; ++version) {
        script += kMigrations[static_cast<std::size_t>(version - 1)];
    }
    // The history names the backup, the operator's own path: bound as a value, in the same transaction.
    const auto apply = [&]() -> Status {
        sqlite3_stmt* raw = nullptr;
        // The order of the two calls matters: compiling the INSERT needs schema_history, which in
        // a new file exists only after the script has run.
        if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(
                db, "INSERT OR REPLACE INTO schema_history (version, applied_ms, backup) VALUES (?1, ?2, ?3)", -1, &raw,
                nullptr) != SQLITE_OK) {
            return fail(describeError(db));
        }
        const Statement history(raw);
        sqlite3_bind_int(history.get(), 1, kStoreSchemaVersion);
        sqlite3_bind_int64(history.get(), 2, milliseconds(std::chrono::system_clock::now()));
        // Without a copy, as for a new file, the parameter stays unbound and the column is NULL.
        if (backup) {
            sqlite3_bind_text(history.get(), 3, backup->data(), static_cast<int>(backup->size()), SQLITE_TRANSIENT);
        }
        const std::string finish = fmt::format("PRAGMA user_version = {}; COMMIT;", kStoreSchemaVersion);
        if (sqlite3_step(history.get()) != SQLITE_DONE ||
            sqlite3_exec(db, finish.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return fail(describeError(db));
        }
        return {};
    };
    // By now `apply` has returned, so its history statement is finalized and its error text copied
    // before the ROLLBACK runs on the connection.
    if (Status applied = apply(); !applied) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return failure(*found == 0 ? "no se pudo crear el esquema: " + applied.error()
                                   : fmt::format("no se pudo migrar de la versión {}: {}", *found, applied.error()));
    }
    if (backup) {
        logf("[INFO] Base de datos {}: esquema migrado de la versión {} a la {}; la copia de antes está en {}", name,
             *found, kStoreSchemaVersion, *backup);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<RoomStore>> openSqliteStore(const std::filesystem::path& path) {
    const std::string name = path.string();
    Result<Database> opened = openOwnerOnly(name);
    if (!opened) {
        return fail(fmt::format("base de datos {}: no se pudo abrir: {}", name, opened.error()));
    }
    Database db = std::move(*opened);
    // Makes a locked database be waited for up to 5 s before SQLITE_BUSY is returned. Set before
    // the upgrade, whose BEGIN IMMEDIATE is the first to need the write lock.
    sqlite3_busy_timeout(db.get(), 5000);
    if (Status schema = upgradeSchema(db.get(), name); !schema) {
        return std::unexpected(schema.error());
    }
    // WAL with NORMAL syncs: a committed change survives the process being killed; only a power
    // loss can take back the last ones. Checkpoints are the checkpointer's.
    if (sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        return fail(fmt::format("base de datos {}: {}", name, sqlite3_errmsg(db.get())));
    }
    sqlite3* raw = nullptr;
    // The checkpointer's connection. It is opened without the CREATE flag, as the file exists by
    // now and a missing one should be an error, not a new empty database.
    const int second = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database checkpoints(raw);
    if (second != SQLITE_OK) {
        return fail(fmt::format("base de datos {}: no se pudo abrir: {}", name,
                                checkpoints ? sqlite3_errmsg(checkpoints.get()) : sqlite3_errstr(second)));
    }
    // The checkpoint thread starts here. If the statements then fail to prepare, destroying
    // `store` stops and joins it before the connections close.
    auto store = std::make_unique<SqliteStore>(std::move(db), name, std::move(checkpoints));
    if (Status prepared = store->prepareStatements(); !prepared) {
        return std::unexpected(prepared.error());
    }
    return std::unique_ptr<RoomStore>(std::move(store));
}

// Opens the source read-only, so a missing file is an error and is not created, and the source is
// not migrated either: the copy keeps whatever schema version it has, older or newer. Version 0 is
// refused, because the store gives its files a version of 1 or more.
Status backupSqliteStore(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::string name = from.string();
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const Database db(raw);
    if (opened != SQLITE_OK) {
        return fail(fmt::format("base de datos {}: no se pudo abrir: {}", name,
                                db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(opened)));
    }
    sqlite3_busy_timeout(db.get(), 5000);
    Result<int> version = readInteger(db.get(), "PRAGMA user_version");
    if (!version) {
        return fail(fmt::format("base de datos {}: {}", name, version.error()));
    }
    if (*version == 0) {
        return fail(fmt::format("base de datos {}: no es una base de salas de este coordinador", name));
    }
    if (Status copied = copyDatabase(db.get(), to.string()); !copied) {
        return fail(fmt::format("base de datos {}: {}", name, copied.error()));
    }
    return {};
}

}  // namespace quintarel::coordinator
