// The Redis store, on a redis-server of the test's own: what it writes comes back as it was, a change
// made on a room another instance changed first is refused and then made on top of theirs, what one
// table changes reaches another on the same server, and nothing acknowledged is lost when the server
// is killed and started again.
#include "coordinator/redis_store.h"
#include "coordinator/redis_connection.h"
#include "coordinator/room_store.h"
#include "coordinator/room_table.h"
#include "coordinator/store_writer.h"

#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::playerFor;

// Builds a member that differs from others only in key, octet and binding. The token hash follows
// the octet, so octet 2 gets the hash of "udp-2" and two members never share one by accident.
// Times are fixed so that a loaded member can be compared with the one written.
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
                        .lastSeen = std::chrono::system_clock::time_point(1'700'000'000'000ms)};
}

// The creation time ends in 123 ms, so a store that kept whole seconds would fail the comparison
// after a reload.
StoredRoom room(std::string code, std::uint64_t cambios) {
    return StoredRoom{.code = std::move(code),
                      .adminTokenHash = hashToken("admin"),
                      .created = std::chrono::system_clock::time_point(1'700'000'000'123ms),
                      .changeCounter = cambios,
                      .host = member("host-key", 1),
                      .clients = {},
                      .relay = "198.51.100.7:51820",
                      .lastRead = std::chrono::system_clock::time_point(1'700'000'001'000ms)};
}

// The base is the change counter of the state the change was made on, and 0 stands for a room that
// did not exist yet. A room at 9 with base 5 says: replace state 5 with state 9.
RoomChange written(const StoredRoom& room, std::uint64_t base) {
    return RoomChange{room.code, room, room.changeCounter, std::nullopt, base};
}

// A change with neither a room nor an index entry is a removal.
RoomChange removed(std::string code, std::uint64_t base) {
    return RoomChange{std::move(code), std::nullopt, 0, std::nullopt, base};
}

// An entry lives five minutes from its recording, so one recorded ten minutes ago has been expired
// for five.
StoredIndex entry(std::uint32_t index, std::chrono::system_clock::time_point recorded) {
    return StoredIndex{.index = index,
                       .expectedSender = "guest-key",
                       .owner = "host-key",
                       .recorded = recorded,
                       .expires = recorded + 5min};
}

// The index entry is what sets this apart from a removal, as the room is empty in both. The base
// stays 0.
RoomChange recorded(std::string code, StoredIndex index) {
    return RoomChange{std::move(code), std::nullopt, 0, std::move(index), 0};
}

// Gives a test its own server in its own temporary directory, so no state passes from one test to
// the next. Members are destroyed in reverse order, which stops the server before its directory
// goes.
class RedisStoreTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can use
    // the server pointer without a check.
    void SetUp() override {
        if (!::quintarel::testing::RedisServer::installed()) {
            GTEST_SKIP() << "redis-server is not installed (scripts/setup installs it)";
        }
        server = std::make_unique<::quintarel::testing::RedisServer>(dir.path());
        ASSERT_TRUE(server->running());
    }

    // Opens another store on the same server, as a further instance would. On failure the test is
    // already marked as failed, and the empty store spares the caller a null pointer.
    std::unique_ptr<RoomStore> open() {
        Result<std::unique_ptr<RoomStore>> store = openRedisStore(server->socket());
        EXPECT_TRUE(store) << (store ? "" : store.error());
        return store ? std::move(*store) : makeNoStore();
    }

    ::quintarel::testing::LogCapture logs;
    ::quintarel::testing::TempDir dir{"st-redis"};
    std::unique_ptr<::quintarel::testing::RedisServer> server;
};

TEST_F(RedisStoreTest, EveryKindOfChangeComesBackAndTheBootIdIsSetOnce) {
    StoredRoom kept = room("ABCD", 6);
    kept.clients = {member("guest-key", 2, testing::endpoint("203.0.113.9", 40000)),
                    member("other-key", 3, testing::endpoint("2001:db8::7", 41000))};
    kept.clients[1].direct = true;
    kept.clients[1].localAddresses = {"192.168.1.10:51820", "[2001:db8::5]:51820"};
    // Times count from the room's fixed creation time and not from the real clock, so the outcome
    // does not depend on when the test runs.
    const auto now = kept.created + 1h;
    const StoredIndex fresh = entry(7, now);
    std::string bootId;
    {
        auto store = open();
        Result<StoredState> first = store->load();
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->bootId);
        bootId = *first->bootId;
        // Created, joined, then a member left; another room created and closed, its entries with it; an
        // entry that expired before a newer one was recorded dropped.
        ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 1), 0), written(room("WXYZ", 2), 0),
                                              recorded("ABCD", entry(8, now - 10min)), recorded("WXYZ", fresh)}));
        // The state in between, with a member that the next commit takes out again. The room goes
        // from counter 1 to 4 to 6, and each write names the counter before it as its base.
        StoredRoom joined = kept;
        joined.changeCounter = 4;
        joined.clients.push_back(member("gone-key", 4));
        ASSERT_TRUE(store->commit(std::vector{written(joined, 1), recorded("ABCD", fresh)}));
        ASSERT_TRUE(store->commit(std::vector{written(kept, 4), removed("WXYZ", 2)}));
        for (std::size_t i = 0; i < 2; ++i) {
            // Refusals are asked for by a change's position in the last commit, here the write at
            // 0 and the removal at 1.
            EXPECT_FALSE(store->shared()->refusedInLastCommit(i));
        }
    }
    auto reopened = open();
    Result<StoredState> loaded = reopened->load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->bootId, bootId) << "a second instance takes the first one's boot id";
    // The highest counter written to a room, 6, comes back as the table's last change.
    EXPECT_EQ(loaded->lastChange, 6u);
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0], kept);
    // Only index 7 in ABCD is left. Index 8 expired five minutes before 7 was recorded, and the
    // copy of 7 in WXYZ went with its room.
    EXPECT_EQ(loaded->indexes, (std::map<std::string, std::vector<StoredIndex>, std::less<>>{{"ABCD", {fresh}}}));

    // A reset empties the rooms and entries and leads to a new boot id, but it keeps the change
    // counter.
    ASSERT_TRUE(reopened->reset());
    loaded = reopened->load();
    ASSERT_TRUE(loaded);
    EXPECT_NE(loaded->bootId, bootId);
    EXPECT_TRUE(loaded->rooms.empty());
    EXPECT_TRUE(loaded->indexes.empty());
    EXPECT_EQ(loaded->lastChange, 6u) << "cambios never go back, not even after a reset";
}

TEST_F(RedisStoreTest, AChangeOnARoomThatMovedOnIsRefused) {
    auto store = open();
    ASSERT_TRUE(store->load());
    ASSERT_TRUE(store->commit(std::vector{written(room("ABCD", 5), 0)}));
    // The counter stays at 5 because a new binding is no membership change. Only the binding and
    // the later lastSeen differ from what is stored.
    StoredRoom rebound = room("ABCD", 5);
    rebound.host.relayEndpoint = testing::endpoint("203.0.113.9", 40000);
    rebound.host.lastSeen += 1min;
    struct Case {
        const char* what;
        RoomChange change;
        bool refused;
    };
    // The cases run in order on one store, and the order matters. The refused ones leave the room
    // at 5, the binding is written at 5, the membership change moves it to 9, and the removal
    // needs that 9 as its base. The repeated change still names base 5 while the room is at 9, and
    // it passes because its result is already there.
    const Case cases[] = {
        {"a new room whose code is taken", written(room("ABCD", 9), 0), true},
        {"a membership change made on an older state", written(room("ABCD", 9), 4), true},
        {"a removal made on an older state", removed("ABCD", 4), true},
        {"a write of a room that is gone", written(room("GONE", 3), 3), true},
        {"a binding heard from later, on the current state", written(rebound, 5), false},
        {"a membership change made on the current state", written(room("ABCD", 9), 5), false},
        {"the same change again", written(room("ABCD", 9), 5), false},
        {"a removal made on the current state", removed("ABCD", 9), false},
    };
    for (const Case& item : cases) {
        // The commit succeeds even when its change is refused. A refusal is an answer about one
        // change, not a failure of the store.
        ASSERT_TRUE(store->commit(std::span(&item.change, 1))) << item.what;
        EXPECT_EQ(store->shared()->refusedInLastCommit(0), item.refused) << item.what;
        // Picks out the binding case, the accepted write that leaves the counter at 5, to see that
        // its address was really stored.
        if (item.change.room && !item.refused && item.change.room->changeCounter == 5) {
            Result<StoredState> state = store->load();
            ASSERT_TRUE(state);
            ASSERT_EQ(state->rooms.size(), 1u);
            EXPECT_EQ(state->rooms[0].host.relayEndpoint, rebound.host.relayEndpoint) << item.what;
        }
    }
    EXPECT_TRUE(store->load()->rooms.empty());
}

// After a lost connection the whole batch goes again, some of it already written: a change with later
// ones of the same instance on top is no refusal, or the request would be done twice.
TEST_F(RedisStoreTest, ABatchDoneAgainAfterALostConnectionIsNoRefusal) {
    auto store = open();
    ASSERT_TRUE(store->load());
    StoredRoom joined = room("ABCD", 2);
    joined.clients.push_back(member("guest-key", 2));
    StoredRoom rejoined = joined;
    rejoined.changeCounter = 3;
    rejoined.clients.push_back(member("other-key", 3));
    // The bases chain inside one batch: 0 to 1, 1 to 2, 2 to 3. On the second run the room is
    // already at 3, so the first change finds its base of 0 long past and must still count as
    // done.
    const std::vector batch{written(room("ABCD", 1), 0), written(joined, 1), written(rejoined, 2)};
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(store->commit(batch));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_FALSE(store->shared()->refusedInLastCommit(i)) << "run " << run << ", change " << i;
        }
    }
    Result<StoredState> loaded = store->load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].changeCounter, 3u);

    // A new change made on an older state is still refused, from this instance or another one.
    auto other = open();
    ASSERT_TRUE(other->load());
    // Base 1 is a state the room has left, and no one has written a 9, so this cannot pass for a
    // repeat.
    for (RoomStore* from : {store.get(), other.get()}) {
        ASSERT_TRUE(from->commit(std::vector{written(room("ABCD", 9), 1)}));
        EXPECT_TRUE(from->shared()->refusedInLastCommit(0));
    }
}

// Two room tables, each with its store on the same server, as two instances run them.
class TwoInstancesTest : public RedisStoreTest {
protected:
    // The table uses the writer and the writer uses the store, so they are declared in the
    // opposite order of their destruction: table first, store last.
    struct Instance {
        std::unique_ptr<RoomStore> store;
        std::unique_ptr<StoreWriter> writer;
        std::unique_ptr<RoomTable> rooms;
        // The listener applies changes to the table. This body runs before the members are
        // destroyed, so following ends while the table still exists.
        ~Instance() {
            if (store) {
                store->shared()->stopFollowing();
            }
        }
    };

    // Starts an instance in the order it depends on: load the state, put a writer on the store,
    // restore the table, and only then follow the others, whose changes are applied to that
    // restored table.
    std::unique_ptr<Instance> start(bool follows = true) {
        auto instance = std::make_unique<Instance>();
        instance->store = open();
        Result<StoredState> kept = instance->store->load();
        EXPECT_TRUE(kept);
        // Any line the writer reports fails the test.
        instance->writer =
            std::make_unique<StoreWriter>(*instance->store, [](std::string_view line) { ADD_FAILURE() << line; });
        // Instances share the fixture's fake clock, so their times can be compared.
        instance->rooms = std::make_unique<RoomTable>(clock, RoomLimits{}, instance->writer.get());
        instance->rooms->restore(kept.value_or(StoredState{}));
        SharedListener listener = applyingTo(*instance->rooms);
        if (!follows) {
            // Only its own refusals tell it of the others' changes.
            listener.changed = {};
            listener.indexRecorded = {};
        }
        instance->store->shared()->follow(std::move(listener));
        return instance;
    }

    // Another instance's change arrives within milliseconds; this bounds the wait, not the figure.
    template <typename Predicate>
    static bool eventually(Predicate predicate) {
        // Messages from Redis take real time, so the wait uses the real clock and not the fake
        // one, which moves only when a test advances it.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    testing::FakeClock clock;
    KeyPair host = generateKeyPair();
    KeyPair guest = generateKeyPair();
    KeyPair third = generateKeyPair();
};

TEST_F(TwoInstancesTest, WhatOneChangesTheOtherHoldsAndRoutesBy) {
    // Both start on an empty server, so what one knows of the other's room below came to it
    // through Redis.
    auto a = start();
    auto b = start();
    const CreatedRoom created = a->rooms->create(playerFor(host, "Ana")).value();
    // B's table is filled from another thread of events, so its state has to be waited for before
    // it is used.
    ASSERT_TRUE(eventually([&] { return b->rooms->state(created.codigo).has_value(); }));

    std::uint64_t seen = 0;
    b->rooms->setChangeListener([&](std::string_view) { ++seen; });
    const JoinedRoom joined = a->rooms->join(created.codigo, playerFor(guest, "Luis")).value();
    ASSERT_TRUE(eventually([&] { return b->rooms->state(created.codigo)->clientes.size() == 1; }));
    EXPECT_GT(seen, 0u) << "the other instance's watches are woken";
    EXPECT_EQ(b->rooms->state(created.codigo)->cambios, a->rooms->state(created.codigo)->cambios);

    // The relay on B binds the members; A learns the bindings, and a leave from the guest's binding
    // address is allowed there.
    const Endpoint guestAddress = testing::peer("203.0.113.9", 40000);
    clock.advance(1s);
    // The token was handed out by A's join. B can check it because the member's stored record
    // reached it through Redis.
    ASSERT_TRUE(b->rooms->acceptHello(guestAddress, Hello{created.codigo, std::string(kRoleClient),
                                                          toBase64(guest.publicKey), joined.udpToken}));
    ASSERT_TRUE(eventually([&] {
        return a->rooms->state(created.codigo)->clientes.at(0).endpoint == formatEndpoint(guestAddress);
    }));

    // A join through B lands on the next free address, and A's table has it too.
    const JoinedRoom other = b->rooms->join(created.codigo, playerFor(third, "Eva")).value();
    EXPECT_EQ(other.virtualIp, "10.99.0.3");
    ASSERT_TRUE(eventually([&] { return a->rooms->state(created.codigo)->clientes.size() == 2; }));

    // B heard the guest's hello, so A can match this address only because the binding was passed
    // on.
    ASSERT_TRUE(a->rooms->leave(created.codigo, toBase64(guest.publicKey), Requester{"elsewhere", guestAddress}));
    ASSERT_TRUE(eventually([&] { return b->rooms->state(created.codigo)->clientes.size() == 1; }));
    // The admin token came from A, and B accepts it for the same room.
    ASSERT_TRUE(b->rooms->close(created.codigo, created.adminToken));
    ASSERT_TRUE(eventually([&] { return !a->rooms->state(created.codigo).has_value(); }));
}

TEST_F(TwoInstancesTest, AJoinMadeOnAnOlderStateIsMadeAgainOnTopOfTheOtherOne) {
    auto a = start();
    const CreatedRoom created = a->rooms->create(playerFor(host, "Ana")).value();
    // B holds the room as it was at its start and hears of nothing since but its own refusals.
    auto b = start(false);
    ASSERT_TRUE(a->rooms->join(created.codigo, playerFor(guest, "Luis")));

    // B first picks its address from the old state, and the store refuses that write. B then takes
    // over the current room and joins again, so the caller sees one successful join with the next
    // free address.
    const ApiResult<JoinedRoom> joined = b->rooms->join(created.codigo, playerFor(third, "Eva"));
    ASSERT_TRUE(joined) << joined.error().text;
    EXPECT_EQ(joined->virtualIp, "10.99.0.3") << "10.99.0.2 was taken through the other instance";
    const RoomView state = b->rooms->state(created.codigo).value();
    ASSERT_EQ(state.clientes.size(), 2u);
    // The guest joined through A, so finding it here shows that the refusal brought B up to date.
    EXPECT_EQ(state.clientes[0].pubkey, toBase64(guest.publicKey));

    auto reloaded = open()->load();
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->rooms.size(), 1u);
    EXPECT_EQ(reloaded->rooms[0].clients.size(), 2u);
    // Redis and B's table have to agree on the counter, or B's next change would be made on a
    // wrong base.
    EXPECT_EQ(reloaded->rooms[0].changeCounter, state.cambios);
}

// The follower reads a room, then applies it: a close made here in between, in Redis by then or not, must
// not bring the room back when the older read lands.
TEST_F(TwoInstancesTest, ARoomClosedHereIsNotBroughtBackByAReadFromBeforeTheClose) {
    auto a = start();
    const CreatedRoom created = a->rooms->create(playerFor(host, "Ana")).value();
    // Keeps the room as a follower would have read it just before the close.
    auto before = open()->load();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->rooms.size(), 1u);

    // Redis takes no writes for a moment, so the close waits there.
    auto pauser = RedisConnection::open(server->socket(), 2s);
    ASSERT_TRUE(pauser);
    // Redis holds back write commands for 400 ms and goes on answering reads.
    const std::vector<std::string> pause{"CLIENT", "PAUSE", "400", "WRITE"};
    ASSERT_TRUE((*pauser)->command(pause));
    // The close waits for Redis, so it needs a thread of its own while the test looks at the
    // table.
    std::thread closing([&] { EXPECT_TRUE(a->rooms->close(created.codigo, created.adminToken)); });
    // The room leaves A's table before the close is written, and this is the gap the older read
    // falls into.
    ASSERT_TRUE(eventually([&] { return !a->rooms->state(created.codigo).has_value(); }));
    // Hands the old room to the listener directly, as the follower would, so the order does not
    // depend on timing.
    applyingTo(*a->rooms).changed(created.codigo, before->rooms[0]);
    EXPECT_FALSE(a->rooms->state(created.codigo).has_value()) << "the read from before the close brought it back";
    closing.join();
    // Checks again once the close is written, as the room must stay away on both sides of that
    // moment.
    EXPECT_FALSE(a->rooms->state(created.codigo).has_value());
    EXPECT_TRUE(open()->load()->rooms.empty());
}

TEST_F(RedisStoreTest, NothingAcknowledgedIsLostWhenTheServerIsKilledAndStartedAgain) {
    auto store = open();
    ASSERT_TRUE(store->load());
    StoredRoom kept = room("ABCD", 1);
    ASSERT_TRUE(store->commit(std::vector{written(kept, 0)}));
    server->kill();
    // A change made while the server is down waits for it and is then written.
    std::thread restart([&] {
        // The delay lets the commit below meet a server that is down.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(server->start());
    });
    StoredRoom joined = kept;
    joined.changeCounter = 2;
    joined.clients.push_back(member("guest-key", 2));
    // The change is spelled out because the local variable named written hides the helper of that
    // name, even inside its own initializer.
    const Status written = store->commit(std::vector{RoomChange{"ABCD", joined, 2, std::nullopt, 1}});
    // Joined before the assertions, since a failed one returns at once and a thread still running
    // would end the program.
    restart.join();
    ASSERT_TRUE(written) << written.error();
    // Killed right after the acknowledgement, so the second change has to have been durable by
    // then and not just in memory.
    server->kill();
    ASSERT_TRUE(server->start());

    // A new store reads the state, so nothing the first one remembers can stand in for what the
    // server kept.
    Result<StoredState> loaded = open()->load();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0], joined);
}

TEST(RedisStoreOpenTest, TheCommandLineNamesASocketOrANumericAddress) {
    for (std::string_view address : {"/run/redis/redis-server.sock", "10.0.0.5:6379", "[2001:db8::5]:6379"}) {
        const Result<StoreLocation> location = parseStoreLocation("redis:" + std::string(address));
        ASSERT_TRUE(location) << address;
        EXPECT_EQ(location->kind, StoreLocation::Kind::Redis);
        // The prefix is cut off and the rest is kept as it was given, with the port and the
        // brackets of an IPv6 address.
        EXPECT_EQ(location->path, address);
    }
    // Refused are an empty address, a host name in place of a number, and an address without a
    // port.
    for (std::string_view wrong : {"redis:", "redis:redis.example:6379", "redis:10.0.0.5"}) {
        EXPECT_FALSE(parseStoreLocation(wrong)) << wrong;
    }
}

TEST(RedisStoreOpenTest, AServerThatDoesNotAnswerIsRefusedWithItsAddress) {
    ::quintarel::testing::TempDir dir{"st-redis-none"};
    const std::string socket = (dir.path() / "nobody.sock").string();
    // Nothing listens at this path. The failure has to come from opening the store, before any
    // load, and to name the path so that a wrong setting can be recognized.
    Result<std::unique_ptr<RoomStore>> store = openRedisStore(socket);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(socket), std::string::npos) << store.error();
}

}  // namespace
}  // namespace quintarel::coordinator
