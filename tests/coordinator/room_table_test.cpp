/*
 * Exercises RoomTable directly, without HTTP or sockets, with a clock that moves only when a test
 * moves it. Rooms are created, joined, left, closed and restored, and the tests read the outcome
 * from the returned value or status, from the room's state, from the change listener and from the
 * log. Time limits are probed right at their edge, one second before and exactly on time. The
 * fixture's table has its idle limit raised out of the way, so tests of that limit or of other
 * bounds build a table of their own.
 */
#include "coordinator/room_table.h"

#include "support/log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::playerFor;

class RoomTableTest : public ::testing::Test {
protected:
    // Every room made here has the fixture's host key, so one key may host several rooms at a
    // time. A failure is recorded without stopping the test, which then goes on with an empty
    // CreatedRoom.
    CreatedRoom createRoom() {
        auto created = rooms.create(playerFor(host, "Ana"));
        EXPECT_TRUE(created);
        return created.value_or(CreatedRoom{});
    }

    JoinedRoom joinRoom(const std::string& code, const KeyPair& keys, std::string nombre = "Luis") {
        auto joined = rooms.join(code, playerFor(keys, std::move(nombre)));
        EXPECT_TRUE(joined) << (joined ? "" : joined.error().text);
        return joined.value_or(JoinedRoom{});
    }

    std::vector<std::string> guestIps(const std::string& code) {
        std::vector<std::string> ips;
        for (const auto& client : rooms.state(code)->clientes) {
            ips.push_back(client.virtualIp);
        }
        return ips;
    }

    // Rooms that stay until their lifetime ends, whether or not their state is read.
    static RoomLimits unattended() {
        RoomLimits limits;
        // Longer than the eight hours a room lives by default, so the idle limit never strikes
        // first. The limit for silent guests keeps its default and still applies.
        limits.roomIdleLifetime = 24h;
        return limits;
    }

    ::quintarel::testing::LogCapture logs;
    // Stands before the table because the table is built with a reference to it and must not
    // outlive it.
    testing::FakeClock clock;
    RoomTable rooms{clock, unattended()};
    KeyPair host = generateKeyPair();
};

TEST_F(RoomTableTest, CreateGivesAFreshCodeTheFirstAddressAndSecretTokens) {
    std::set<std::string> codes;
    for (int i = 0; i < 200; ++i) {
        const CreatedRoom room = createRoom();
        ASSERT_EQ(room.codigo.size(), 4u);
        for (char c : room.codigo) {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))
                << room.codigo;
        }
        EXPECT_EQ(room.virtualIp, "10.99.0.1");
        EXPECT_EQ(room.adminToken.size(), 64u);
        EXPECT_EQ(room.udpToken.size(), 64u);
        EXPECT_NE(room.adminToken, room.udpToken);
        codes.insert(room.codigo);
        // Checked after each creation: the log may name the room, but neither of its tokens.
        EXPECT_FALSE(logs.contains(room.adminToken) || logs.contains(room.udpToken));
    }
    EXPECT_EQ(codes.size(), 200u);
    EXPECT_TRUE(logs.contains("[INFO] Sala "));
}

TEST_F(RoomTableTest, GuestsTakeTheNextFreeAddressUpTo253) {
    const CreatedRoom room = createRoom();
    // The host holds .1, so the guests get .2 to .254: index 0 leads to 2 and index 252 to 254,
    // which makes 253 places. The next join must be refused with a text that names this limit.
    std::vector<KeyPair> guests(253);
    for (std::size_t i = 0; i < guests.size(); ++i) {
        guests[i] = generateKeyPair();
        const JoinedRoom joined = joinRoom(room.codigo, guests[i]);
        EXPECT_EQ(joined.virtualIp, virtualIpFor(static_cast<std::uint8_t>(i + 2)));
        EXPECT_EQ(joined.host.pubkey, toBase64(host.publicKey));
        EXPECT_EQ(joined.host.virtualIp, "10.99.0.1");
    }
    const auto full = rooms.join(room.codigo, playerFor(generateKeyPair(), "Tarde"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().status, 409);
    EXPECT_NE(full.error().text.find("Sala llena"), std::string::npos);
    EXPECT_NE(full.error().text.find("253"), std::string::npos);

    // A freed address goes to the next guest.
    ASSERT_TRUE(rooms.leave(room.codigo, toBase64(guests[9].publicKey), {}));
    // guests[9] had the address 9 + 2 = 11. It is the only free one in a full room, so the
    // newcomer must get it, and the count is back at 253.
    EXPECT_EQ(joinRoom(room.codigo, generateKeyPair()).virtualIp, "10.99.0.11");
    EXPECT_EQ(rooms.state(room.codigo)->clientes.size(), 253u);
}

TEST_F(RoomTableTest, StateListsTheHostAndTheGuestsInJoinOrder) {
    const CreatedRoom room = createRoom();
    const KeyPair luis = generateKeyPair();
    const KeyPair eva = generateKeyPair();
    joinRoom(room.codigo, luis, "Luis");
    joinRoom(room.codigo, eva, "Eva");
    const auto state = rooms.state(room.codigo);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->host.nombre, "Ana");
    EXPECT_EQ(state->host.endpointLocal, "192.168.1.10:51820");
    EXPECT_EQ(state->host.publicIp, "203.0.113.7");
    ASSERT_EQ(state->clientes.size(), 2u);
    EXPECT_EQ(state->clientes[0].nombre, "Luis");
    EXPECT_EQ(state->clientes[0].virtualIp, "10.99.0.2");
    EXPECT_EQ(state->clientes[1].pubkey, toBase64(eva.publicKey));
}

TEST_F(RoomTableTest, CodesNeverHoldTheLettersOAndIButLookUpsAcceptThem) {
    RoomLimits limits = unattended();
    // Both limits are raised together, because the host of each room counts as a member too.
    limits.maxRooms = 5000;
    limits.maxMembers = 5000;
    RoomTable many(clock, limits);
    std::set<char> seen;
    for (std::size_t i = 0; i < limits.maxRooms; ++i) {
        const auto created = many.create(playerFor(generateKeyPair(), "Ana"));
        ASSERT_TRUE(created);
        EXPECT_EQ(created->codigo.find_first_of("OI"), std::string::npos) << created->codigo;
        seen.insert(created->codigo.begin(), created->codigo.end());
    }
    // 20,000 uniform draws from 34 characters leave none of them out.
    EXPECT_EQ(seen.size(), 34u);
    EXPECT_TRUE(seen.contains('0') && seen.contains('1'));
    // A room handed out before, with both letters in its code, is still found and joined.
    StoredRoom earlier;
    earlier.code = "OI01";
    // Set to the present wall time so that the restored room still has its lifetime ahead of it.
    // It goes into the fixture's table, not into the one filled above.
    earlier.created = clock.wallNow();
    earlier.changeCounter = 1;
    earlier.host.pubkey = toBase64(host.publicKey);
    earlier.host.nombre = "Ana";
    earlier.host.lastOctet = 1;
    rooms.restore(StoredState{.bootId = std::nullopt, .lastChange = 1, .rooms = {earlier}, .indexes = {}});
    EXPECT_EQ(rooms.state("oi01")->host.nombre, "Ana");
    EXPECT_EQ(joinRoom("OI01", generateKeyPair()).codigo, "OI01");
}

TEST_F(RoomTableTest, CodesAreReadInEitherCaseAndUnknownOnesAreNotFound) {
    const CreatedRoom room = createRoom();
    std::string lower = room.codigo;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(rooms.state(lower));
    // The cases fail for different reasons: no characters, too few, too many, and the right length
    // with a character no code has. In UTF-8 the last one is also four bytes long, since Ñ takes
    // two, so a check of the length alone would let it through.
    for (const std::string code : {"", "ABC", "ABCDE", "AB-1", "ÑAB"}) {
        EXPECT_EQ(rooms.state(code).error().status, 404) << code;
        EXPECT_EQ(rooms.join(code, playerFor(generateKeyPair(), "x")).error().status, 404) << code;
    }
}

TEST_F(RoomTableTest, AKeyAlreadyInTheRoomCannotJoinItAgain) {
    const CreatedRoom room = createRoom();
    const KeyPair luis = generateKeyPair();
    const JoinedRoom first = joinRoom(room.codigo, luis);
    // The second join brings another name, so the checks below can tell that the refused attempt
    // changed neither the name nor the address of the existing member.
    const ApiResult<JoinedRoom> again = rooms.join(room.codigo, playerFor(luis, "Intruso"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 409);
    EXPECT_FALSE(again.error().text.empty());
    ASSERT_EQ(rooms.state(room.codigo)->clientes.size(), 1u);
    EXPECT_EQ(rooms.state(room.codigo)->clientes[0].nombre, "Luis");
    EXPECT_EQ(rooms.state(room.codigo)->clientes[0].virtualIp, first.virtualIp);
    // The host's key counts as being in the room too, although the host is not listed among the
    // guests.
    EXPECT_EQ(rooms.join(room.codigo, playerFor(host, "Ana")).error().status, 409);

    // Once it has left, the same key may join afresh, with a new UDP token.
    ASSERT_TRUE(rooms.leave(room.codigo, toBase64(luis.publicKey), {}));
    const JoinedRoom rejoined = joinRoom(room.codigo, luis);
    EXPECT_NE(rejoined.udpToken, first.udpToken);
}

TEST_F(RoomTableTest, AGuestLeavingStaysAloneButTheHostLeavingClosesTheRoom) {
    const CreatedRoom room = createRoom();
    const KeyPair luis = generateKeyPair();
    joinRoom(room.codigo, luis);
    ASSERT_TRUE(rooms.leave(room.codigo, toBase64(luis.publicKey), {}));
    EXPECT_TRUE(rooms.state(room.codigo)->clientes.empty());
    // A second leave with the same key finds no member any more and must not be reported as a
    // success.
    EXPECT_EQ(rooms.leave(room.codigo, toBase64(luis.publicKey), {}).error().status, 404);

    joinRoom(room.codigo, luis);
    ASSERT_TRUE(rooms.leave(room.codigo, toBase64(host.publicKey), {}));
    EXPECT_EQ(rooms.state(room.codigo).error().status, 404);
    EXPECT_EQ(rooms.join(room.codigo, playerFor(luis, "Luis")).error().status, 404);
}

// Public keys are in every room state: a leave naming only the key is taken from the member's own
// source, or from the address its relay binding came from, and from nobody else.
TEST_F(RoomTableTest, AKeyOnlyLeaveComesFromTheMembersSourceOrItsRelayAddress) {
    PlayerInfo ana = playerFor(host, "Ana");
    ana.source = "192.0.2.1";
    const CreatedRoom room = *rooms.create(ana);
    // Joins a guest whose request came from the given source and returns its public key and UDP
    // token, the two things a hello for it needs.
    const auto member = [&](const std::string& source) {
        const KeyPair keys = generateKeyPair();
        PlayerInfo player = playerFor(keys, "x");
        player.source = source;
        const JoinedRoom joined = *rooms.join(room.codigo, player);
        return std::pair{toBase64(keys.publicKey), joined.udpToken};
    };
    const auto at = [](const char* address, std::uint16_t port) { return testing::peer(address, port); };
    const auto [luis, luisToken] = member("198.51.100.7");
    const auto [eva, evaToken] = member("2001:db8:1:2::/64");
    // Only Eva gets a relay binding. Luis never says hello, so he can be recognised by his source
    // alone, while Eva can later leave from an address that has nothing to do with the source she
    // joined from.
    ASSERT_TRUE(rooms.acceptHello(at("203.0.113.9", 40000), Hello{room.codigo, "CLIENTE", eva, evaToken}));

    const Requester stranger{"203.0.113.50", at("203.0.113.50", 0)};
    for (const std::string& pubkey : {toBase64(host.publicKey), luis, eva}) {
        const auto refused = rooms.leave(room.codigo, pubkey, stranger);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 403);
        EXPECT_FALSE(refused.error().text.empty());
    }
    // This is the host's own source: being the host does not allow removing a guest by naming its
    // key, which takes the admin token and expel.
    EXPECT_EQ(rooms.leave(room.codigo, luis, Requester{"192.0.2.1", at("192.0.2.1", 0)}).error().status, 403)
        << "another member's source";
    EXPECT_EQ(rooms.state(room.codigo)->clientes.size(), 2u);

    EXPECT_TRUE(rooms.leave(room.codigo, luis, Requester{"198.51.100.7", at("198.51.100.7", 0)}));
    // The binding was made from port 40000 and the request carries port 0, so only the address may
    // be compared. The host leaves last, because that closes the room.
    EXPECT_TRUE(rooms.leave(room.codigo, eva, Requester{"203.0.113.9", at("203.0.113.9", 0)}))
        << "from its relay binding's address";
    EXPECT_TRUE(rooms.state(room.codigo)->clientes.empty());
    EXPECT_TRUE(rooms.leave(room.codigo, toBase64(host.publicKey), Requester{"192.0.2.1", at("192.0.2.1", 0)}));
    EXPECT_EQ(rooms.state(room.codigo).error().status, 404);
}

TEST_F(RoomTableTest, TheRelayAddressOfAMemberTakingDirectPathsChangesTheRoom) {
    const CreatedRoom room = createRoom();
    const auto member = [&](bool direct) {
        const KeyPair keys = generateKeyPair();
        PlayerInfo player = playerFor(keys, "x");
        player.direct = direct;
        if (direct) {
            player.localAddresses = {"192.168.1.10:51820"};
        }
        const JoinedRoom joined = *rooms.join(room.codigo, player);
        return Hello{room.codigo, "CLIENTE", toBase64(keys.publicKey), joined.udpToken};
    };
    const Hello luis = member(true);
    const Hello eva = member(false);
    std::vector<std::string> changed;
    // Set after both joins, so that only the hellos below are recorded. The listener and the
    // `cambios` counter must agree: a step either raises the counter and calls the listener once,
    // or does neither.
    rooms.setChangeListener([&](std::string_view code) { changed.emplace_back(code); });
    const auto cambios = [&] { return rooms.state(room.codigo)->cambios; };

    struct Step {
        const char* what;
        Hello hello;
        Endpoint from;
        bool changes;
    };
    // The steps build on each other and must stay in this order: "the same address again" means
    // the binding left by the step before it. Only a new address or port of the direct member
    // counts as a change of the room.
    const Step steps[] = {
        {"a direct member's first hello", luis, testing::peer("203.0.113.9", 40000), true},
        {"the same address again", luis, testing::peer("203.0.113.9", 40000), false},
        {"a new mapping of its NAT", luis, testing::peer("203.0.113.9", 40001), true},
        {"a member without direct paths", eva, testing::peer("198.51.100.7", 50000), false},
        {"and its new mapping", eva, testing::peer("198.51.100.7", 50001), false},
    };
    for (const Step& step : steps) {
        const std::uint64_t before = cambios();
        changed.clear();
        ASSERT_TRUE(rooms.acceptHello(step.from, step.hello)) << step.what;
        EXPECT_EQ(cambios() != before, step.changes) << step.what;
        EXPECT_EQ(changed.size(), step.changes ? 1u : 0u) << step.what;
    }
    const RoomView state = *rooms.state(room.codigo);
    ASSERT_EQ(state.clientes.size(), 2u);
    EXPECT_TRUE(state.clientes[0].direct);
    EXPECT_EQ(state.clientes[0].endpoint, "203.0.113.9:40001");
    EXPECT_EQ(state.clientes[0].localAddresses, std::vector<std::string>{"192.168.1.10:51820"});
    EXPECT_FALSE(state.clientes[1].direct);
    EXPECT_FALSE(state.host.direct);
}

TEST_F(RoomTableTest, CloseAndExpelNeedTheRoomsAdminToken) {
    const CreatedRoom room = createRoom();
    const CreatedRoom other = createRoom();
    const KeyPair luis = generateKeyPair();
    joinRoom(room.codigo, luis);
    const std::string luisKey = toBase64(luis.publicKey);

    // Near misses rather than random text: nothing at all, the admin token of another room, the
    // UDP token of this room, and the right token without its first character. Each must be
    // refused and leave the guest in place.
    for (const std::string& wrong : {std::string(), other.adminToken, room.udpToken, room.adminToken.substr(1)}) {
        EXPECT_EQ(rooms.expel(room.codigo, wrong, luisKey).error().status, 403);
        EXPECT_EQ(rooms.close(room.codigo, wrong).error().status, 403);
    }
    EXPECT_EQ(rooms.state(room.codigo)->clientes.size(), 1u);

    // With the right token the target decides: the host cannot be expelled (400), and a key that
    // is not in the room is not found (404).
    EXPECT_EQ(rooms.expel(room.codigo, room.adminToken, toBase64(host.publicKey)).error().status, 400);
    EXPECT_EQ(rooms.expel(room.codigo, room.adminToken, toBase64(generateKeyPair().publicKey)).error().status, 404);
    ASSERT_TRUE(rooms.expel(room.codigo, room.adminToken, luisKey));
    EXPECT_TRUE(rooms.state(room.codigo)->clientes.empty());
    EXPECT_TRUE(logs.contains("[EXPLUSION]"));

    ASSERT_TRUE(rooms.close(room.codigo, room.adminToken));
    EXPECT_EQ(rooms.state(room.codigo).error().status, 404);
    EXPECT_TRUE(rooms.state(other.codigo));
    EXPECT_FALSE(logs.contains(room.adminToken));
}

TEST_F(RoomTableTest, RoomsExpireEightHoursAfterCreation) {
    const CreatedRoom early = createRoom();
    clock.advance(2h);
    const CreatedRoom late = createRoom();
    // At this point the early room is 7 h 59 min 59 s old and must still be there; one second
    // later it is exactly eight hours old and gone. The late room is then six hours old and stays.
    clock.advance(6h - 1s);
    EXPECT_TRUE(rooms.state(early.codigo));
    clock.advance(1s);
    EXPECT_EQ(rooms.state(early.codigo).error().status, 404);
    EXPECT_EQ(rooms.join(early.codigo, playerFor(generateKeyPair(), "x")).error().status, 404);
    EXPECT_TRUE(rooms.state(late.codigo));
    EXPECT_TRUE(logs.contains("expirada"));
}

// An operation sees one instant: a room that expires while a hello is handled (a member taking over
// the address of a silent member of its own room) is neither freed under it nor half-changed.
// Every alignment of the expiry with the clock's readings is tried; ASan reports any use after free.
TEST(RoomTableInstant, ARoomExpiringDuringAHelloIsNotFreedUnderIt) {
    for (int offset = 0; offset < 40; ++offset) {
        SCOPED_TRACE(offset);
        testing::TickingClock clock(std::chrono::seconds(1));
        RoomLimits limits;
        limits.roomIdleLifetime = 24h;
        limits.liveSenderWindow = 15s;
        // Lifetimes from 20 to 59 seconds, so that over the 40 rounds the expiry falls at
        // different places before, within and after the second hello.
        limits.roomLifetime = std::chrono::seconds(20 + offset);
        RoomTable rooms(clock, limits);
        const KeyPair host = generateKeyPair();
        const KeyPair first = generateKeyPair();
        const KeyPair second = generateKeyPair();
        const auto created = rooms.create(playerFor(host, "Ana"));
        const auto firstJoined = rooms.join(created->codigo, playerFor(first, "Luis"));
        const auto secondJoined = rooms.join(created->codigo, playerFor(second, "Eva"));
        ASSERT_TRUE(created && firstJoined && secondJoined);
        const Endpoint shared = testing::peer("198.51.100.7", 40000);
        ASSERT_TRUE(rooms.acceptHello(shared, Hello{created->codigo, "CLIENTE", toBase64(first.publicKey),
                                                    firstJoined->udpToken}));
        // Longer than the 15 seconds in which a sender counts as live, so the first member is
        // silent by now and the second may take over its address.
        clock.advance(std::chrono::seconds(20));
        const auto taken = rooms.acceptHello(shared, Hello{created->codigo, "CLIENTE", toBase64(second.publicKey),
                                                           secondJoined->udpToken});
        // Both outcomes are allowed, depending on the offset: the takeover succeeds, or the room
        // has expired. A refusal for another reason would mean that the room was seen
        // half-changed.
        if (!taken) {
            EXPECT_EQ(taken.error(), HelloRefusal::UnknownRoom);
        }
        // Looks up the shared address once more, so that a binding left behind by a freed room
        // would be used here. No handshake has taken place, so index 1 leads nowhere in either
        // outcome.
        EXPECT_FALSE(rooms.route(shared, testing::transport(1, 0)));
    }
}

TEST_F(RoomTableTest, ExpiredRoomsNobodyAsksForAreSweptAway) {
    createRoom();
    createRoom();
    clock.advance(8h);
    createRoom();
    // No call names the two old rooms, so the last creation must have removed them on its own.
    // Asking for the count does not do it: the test of abandoned rooms still counts one that is
    // past its limit.
    EXPECT_EQ(rooms.roomCount(), 1u);
}

TEST_F(RoomTableTest, ARoomWhoseStateNobodyReadsIsClosedAsAbandoned) {
    // Uses the default limits, unlike the fixture's table, because the idle limit is what is
    // tested here.
    RoomTable watched(clock);
    const std::string code = watched.create(playerFor(host, "Ana"))->codigo;
    const std::string quiet = watched.create(playerFor(generateKeyPair(), "Eva"))->codigo;
    // Session clients read the state every few seconds while they run.
    for (int i = 0; i < 10; ++i) {
        clock.advance(2min);
        ASSERT_TRUE(watched.state(code));
    }
    EXPECT_EQ(watched.state(quiet).error().status, 404);
    clock.advance(3min - 1s);
    // The join must restart the idle time as well. If only reading the state did, the room would
    // have been idle for 5 min 58 s at the next check, well past the three minutes after which it
    // is closed.
    EXPECT_TRUE(watched.join(code, playerFor(generateKeyPair(), "Luis")));
    clock.advance(3min - 1s);
    EXPECT_TRUE(watched.state(code));
    clock.advance(3min);
    // The room is past its limit but still counted; the request for its state on the next line is
    // what removes it, together with its members.
    EXPECT_EQ(watched.roomCount(), 1u);
    EXPECT_EQ(watched.state(code).error().status, 404);
    EXPECT_EQ(watched.memberCount(), 0u);
    EXPECT_TRUE(logs.contains("abandonada"));
}

TEST_F(RoomTableTest, AGuestWhoseTunnelFellSilentLeavesAfterTheLimitAndTheHostStays) {
    const CreatedRoom room = createRoom();
    const KeyPair luis = generateKeyPair();
    const KeyPair eva = generateKeyPair();
    const JoinedRoom talking = joinRoom(room.codigo, luis, "Luis");
    const JoinedRoom stopping = joinRoom(room.codigo, eva, "Eva");
    joinRoom(room.codigo, generateKeyPair(), "Sin túnel");
    std::vector<std::string> woken;
    rooms.setChangeListener([&](std::string_view code) { woken.emplace_back(code); });
    const auto hello = [&](const KeyPair& keys, const JoinedRoom& joined, std::uint16_t port) {
        return rooms.acceptHello(testing::peer("198.51.100.7", port),
                                 Hello{room.codigo, "CLIENTE", toBase64(keys.publicKey), joined.udpToken});
    };
    const auto listed = [&] {
        std::vector<std::string> names;
        const ApiResult<RoomView> state = rooms.state(room.codigo);
        for (const MemberView& client : state->clientes) {
            names.push_back(client.nombre);
        }
        return names;
    };
    // Luis's tunnel says hello every 5 seconds, Eva's stops after 10 s, the third guest's never
    // started; the host sends nothing at all.
    std::chrono::seconds elapsed{0};
    // The targets are absolute times since the joins, as elapsed is kept between calls. Luis says
    // hello in every fifth second and Eva only at 5 s and 10 s.
    const auto runUntil = [&](std::chrono::seconds until) {
        for (; elapsed < until; elapsed += 1s) {
            clock.advance(1s);
            if ((elapsed + 1s) % 5s == 0s) {
                ASSERT_TRUE(hello(luis, talking, 40001));
                if (elapsed + 1s <= 10s) {
                    ASSERT_TRUE(hello(eva, stopping, 40002));
                }
            }
        }
    };
    const std::chrono::seconds limit = RoomLimits{}.silentGuestLifetime;

    runUntil(limit - 1s);
    // One second before the limit all three guests are still listed. The hellos so far woke
    // nobody, because these members do not take direct paths.
    EXPECT_EQ(listed(), (std::vector<std::string>{"Luis", "Eva", "Sin túnel"}));
    EXPECT_TRUE(woken.empty());
    const std::uint64_t before = rooms.state(room.codigo)->cambios;
    // The third guest never said hello, so its silence counts from the join and ends at the limit.
    // Eva's counts from her last hello at 10 s, which is why she stays until ten seconds later.
    // Each removal wakes the listener once.
    runUntil(limit);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Luis", "Eva"}));
    EXPECT_EQ(woken, std::vector<std::string>{room.codigo});
    EXPECT_GT(rooms.state(room.codigo)->cambios, before);
    runUntil(limit + 9s);
    EXPECT_EQ(listed(), (std::vector<std::string>{"Luis", "Eva"}));
    runUntil(limit + 10s);
    EXPECT_EQ(listed(), std::vector<std::string>{"Luis"});
    EXPECT_EQ(woken.size(), 2u);
    EXPECT_EQ(hello(eva, stopping, 40002).error(), HelloRefusal::NotAMember);

    // The host has been silent for four times the limit and stays, as only guests are removed for
    // silence. The two members left are the host and Luis.
    runUntil(4 * limit);
    EXPECT_EQ(listed(), std::vector<std::string>{"Luis"});
    EXPECT_EQ(rooms.state(room.codigo)->host.nombre, "Ana");
    EXPECT_EQ(rooms.memberCount(), 2u);
    EXPECT_EQ(woken.size(), 2u);
    EXPECT_TRUE(logs.contains("sin conexión desde hace"));
}

TEST_F(RoomTableTest, SilentGuestsOfRoomsNobodyNamesGoWithTheSweep) {
    const CreatedRoom room = createRoom();
    joinRoom(room.codigo, generateKeyPair());
    std::vector<std::string> woken;
    rooms.setChangeListener([&](std::string_view code) { woken.emplace_back(code); });
    clock.advance(RoomLimits{}.silentGuestLifetime);
    // Creating another room is enough to remove the silent guest of the first one and to report
    // that room as changed. The two members counted afterwards are the two hosts.
    createRoom();
    EXPECT_EQ(woken, std::vector<std::string>{room.codigo});
    EXPECT_EQ(rooms.memberCount(), 2u);
}

TEST_F(RoomTableTest, TheMembersOfAllRoomsTogetherAreBounded) {
    RoomLimits limits = unattended();
    // Hosts and guests count alike: Ana, Luis and Eva fill the three places although they are
    // spread over two rooms. After that both ways in, joining and creating, are refused with 503.
    limits.maxMembers = 3;
    RoomTable small(clock, limits);
    const std::string code = small.create(playerFor(host, "Ana"))->codigo;
    const KeyPair luis = generateKeyPair();
    ASSERT_TRUE(small.join(code, playerFor(luis, "Luis")));
    ASSERT_TRUE(small.create(playerFor(generateKeyPair(), "Eva")));
    const auto refusedJoin = small.join(code, playerFor(generateKeyPair(), "x"));
    ASSERT_FALSE(refusedJoin);
    EXPECT_EQ(refusedJoin.error().status, 503);
    EXPECT_EQ(refusedJoin.error().text, "El servidor tiene demasiados jugadores conectados; inténtalo más tarde");
    EXPECT_EQ(small.create(playerFor(generateKeyPair(), "y")).error().status, 503);
    // A member that leaves makes room.
    ASSERT_TRUE(small.leave(code, toBase64(luis.publicKey), {}));
    EXPECT_TRUE(small.join(code, playerFor(generateKeyPair(), "z")));
    EXPECT_EQ(small.memberCount(), 3u);
}

TEST_F(RoomTableTest, TheNumberOfRoomsIsBounded) {
    RoomLimits limits = unattended();
    limits.maxRooms = 2;
    RoomTable small(clock, limits);
    // The same key hosts every room here, so the limit must count rooms and not hosts.
    ASSERT_TRUE(small.create(playerFor(host, "a")));
    ASSERT_TRUE(small.create(playerFor(host, "b")));
    EXPECT_EQ(small.create(playerFor(host, "c")).error().status, 503);
}

}  // namespace
}  // namespace quintarel::coordinator
