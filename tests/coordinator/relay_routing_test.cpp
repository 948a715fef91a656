#include "coordinator/room_table.h"

#include "support/log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::cookieReply;
using testing::initiation;
using testing::peer;
using testing::playerFor;
using testing::response;
using testing::transport;

// One member of a room as the relay sees it: its keys, tokens and the address its hello came from.
struct Member {
    KeyPair keys = generateKeyPair();
    std::string role;
    std::string udpToken;
    Endpoint address;

    // Hellos, expel, leave and indexesOf take the key as base64, while the datagram builders take
    // the raw bytes.
    std::string pubkey() const { return toBase64(keys.publicKey); }
};

class RelayRoutingTest : public ::testing::Test {
protected:
    RelayRoutingTest() {
        RoomLimits limits;
        limits.indexLifetime = 300s;
        limits.indexesPerMember = 8;
        limits.roomIdleLifetime = 24h;
        // The members here say hello only when a test has them do so.
        limits.silentGuestLifetime = 24h;
        limits.handshakeBurst = 50;
        limits.handshakesPerSecond = 1;
        rooms = std::make_unique<RoomTable>(clock, limits);
        auto created = rooms->create(playerFor(host.keys, "Ana"));
        code = created->codigo;
        adminToken = created->adminToken;
        host.role = "HOST";
        host.udpToken = created->udpToken;
        host.address = peer("198.51.100.1", 40001);
        guest = joinAs(code, peer("198.51.100.2", 40002));
        third = joinAs(code, peer("198.51.100.3", 40003));
    }

    Member joinAs(const std::string& roomCode, Endpoint address) {
        Member member;
        auto joined = rooms->join(roomCode, playerFor(member.keys, "x"));
        member.role = "CLIENTE";
        member.udpToken = joined->udpToken;
        member.address = std::move(address);
        EXPECT_TRUE(rooms->acceptHello(member.address, helloOf(roomCode, member)));
        return member;
    }

    // The valid hello for a member. The room code is passed separately since a Member does not
    // carry it.
    static Hello helloOf(const std::string& roomCode, const Member& member) {
        return Hello{roomCode, member.role, member.pubkey(), member.udpToken};
    }

    std::optional<Endpoint> send(const Member& from, const Bytes& datagram) {
        return rooms->route(from.address, datagram);
    }

    // Runs a handshake from `initiator` to `responder` with the given indexes.
    void handshake(const Member& initiator, std::uint32_t initiatorIndex, const Member& responder,
                   std::uint32_t responderIndex) {
        // Each message carries a mac1 made with the receiver's key. The initiation finds the
        // responder by that key and announces initiatorIndex; the response is addressed to
        // initiatorIndex and announces responderIndex. After handshake(host, 100, guest, 200) the
        // host reaches the guest with transport(200), and the guest reaches the host with
        // transport(100). A failed ASSERT leaves only this helper, and the test carries on.
        ASSERT_EQ(send(initiator, initiation(initiatorIndex, responder.keys.publicKey)), responder.address);
        ASSERT_EQ(send(responder, response(responderIndex, initiatorIndex, initiator.keys.publicKey)),
                  initiator.address);
    }

    ::quintarel::testing::LogCapture logs;
    // Declared before rooms so that it is destroyed after the table that was given it.
    testing::FakeClock clock;
    std::unique_ptr<RoomTable> rooms;
    std::string code;
    std::string adminToken;
    Member host;
    Member guest;
    Member third;

    // The host's hello is sent here because ASSERT_TRUE cannot be used in a constructor. The other
    // two members are already bound by joinAs.
    void SetUp() override { ASSERT_TRUE(rooms->acceptHello(host.address, helloOf(code, host))); }
};

TEST_F(RelayRoutingTest, AHelloNeedsTheRoomRoleKeyAndTokenOfOneMember) {
    const Endpoint from = peer("192.0.2.9", 5555);
    struct Case {
        const char* what;
        Hello hello;
    };
    const Case refused[] = {
        {"unknown room", Hello{code == "ZZZZ" ? "YYYY" : "ZZZZ", "HOST", host.pubkey(), host.udpToken}},
        {"unknown role", Hello{code, "ADMIN", host.pubkey(), host.udpToken}},
        {"guest claiming to be host", Hello{code, "HOST", guest.pubkey(), guest.udpToken}},
        {"host claiming to be guest", Hello{code, "CLIENTE", host.pubkey(), host.udpToken}},
        {"stranger's key", Hello{code, "CLIENTE", toBase64(generateKeyPair().publicKey), guest.udpToken}},
        {"another member's token", Hello{code, "CLIENTE", guest.pubkey(), third.udpToken}},
        {"empty token", Hello{code, "CLIENTE", guest.pubkey(), ""}},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(rooms->acceptHello(from, c.hello)) << c.what;
    }
    // None of them bound the address to anybody.
    EXPECT_EQ(rooms->route(from, initiation(1, host.keys.publicKey)), std::nullopt);
    for (const Case& c : refused) {
        EXPECT_FALSE(logs.contains(c.hello.udpToken) && !c.hello.udpToken.empty()) << c.what;
    }
    EXPECT_TRUE(rooms->acceptHello(from, helloOf(code, guest)));
    EXPECT_EQ(rooms->state(code)->clientes[0].endpoint, "192.0.2.9:5555");
}

// No index is known yet at this point, so the key behind mac1 is the only thing that can pick the
// receiver.
TEST_F(RelayRoutingTest, AnInitiationGoesToTheMemberWhoseKeyValidatesItsMac1) {
    EXPECT_EQ(send(host, initiation(11, guest.keys.publicKey)), guest.address);
    EXPECT_EQ(send(host, initiation(12, third.keys.publicKey)), third.address);
    EXPECT_EQ(send(guest, initiation(13, host.keys.publicKey)), host.address);
    // Made for nobody in the room, or for the sender itself.
    EXPECT_EQ(send(host, initiation(14, generateKeyPair().publicKey)), std::nullopt);
    // The sender is left out of the search, otherwise its own datagram would come back to it.
    EXPECT_EQ(send(host, initiation(15, host.keys.publicKey)), std::nullopt);
}

TEST_F(RelayRoutingTest, ResponsesCookiesAndDataGoByReceiverIndex) {
    // The host now holds index 100 and the guest 200; the checks below use each from the right
    // side and from the wrong one.
    handshake(host, 100, guest, 200);
    EXPECT_EQ(send(host, transport(200)), guest.address);
    EXPECT_EQ(send(guest, transport(100)), host.address);
    EXPECT_EQ(send(guest, cookieReply(100)), host.address);
    EXPECT_EQ(send(host, cookieReply(200)), guest.address);
    // Indexes nobody announced, or the sender's own, go nowhere.
    EXPECT_EQ(send(host, transport(999)), std::nullopt);
    EXPECT_EQ(send(host, transport(100)), std::nullopt);
    // A response to an index nobody announced is not forwarded, and its sender index is not learned.
    EXPECT_EQ(send(third, response(300, 555, host.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(host, transport(300)), std::nullopt);
}

TEST_F(RelayRoutingTest, DatagramsFromUnknownSendersAreDropped) {
    handshake(host, 100, guest, 200);
    const Endpoint stranger = peer("198.51.100.99", 40001);
    Endpoint otherPort = host.address;
    otherPort.port = 40009;
    for (const Endpoint& from : {stranger, otherPort}) {
        EXPECT_EQ(rooms->route(from, transport(200)), std::nullopt);
        EXPECT_EQ(rooms->route(from, initiation(7, guest.keys.publicKey)), std::nullopt);
    }
    EXPECT_EQ(send(host, Bytes{'j', 'u', 'n', 'k'}), std::nullopt);
}

TEST_F(RelayRoutingTest, NothingCrossesFromOneRoomToAnother) {
    Member otherHost;
    auto created = rooms->create(playerFor(otherHost.keys, "Otro"));
    const std::string otherCode = created->codigo;
    otherHost.role = "HOST";
    otherHost.udpToken = created->udpToken;
    otherHost.address = peer("203.0.113.50", 41000);
    ASSERT_TRUE(rooms->acceptHello(otherHost.address, helloOf(otherCode, otherHost)));
    const Member otherGuest = joinAs(otherCode, peer("203.0.113.51", 41001));
    // Both rooms get a working session first, so that the indexes 500 and 600 do exist and are
    // refused for being in the other room, not for being unknown.
    handshake(otherHost, 500, otherGuest, 600);
    handshake(host, 100, guest, 200);

    EXPECT_EQ(send(otherHost, initiation(1, guest.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(host, initiation(2, otherGuest.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(host, transport(600)), std::nullopt);
    EXPECT_EQ(send(otherGuest, transport(200)), std::nullopt);
    // Traffic inside the second room still flows, which shows that the refusals above come from
    // the room boundary.
    EXPECT_EQ(send(otherGuest, transport(500)), otherHost.address);
    // A member of one room using its token for another room's hello is refused.
    EXPECT_FALSE(rooms->acceptHello(guest.address, Hello{otherCode, "CLIENTE", guest.pubkey(), guest.udpToken}));
}

TEST_F(RelayRoutingTest, ExpelledAndDepartedMembersLoseTheirRelayEntries) {
    handshake(host, 100, guest, 200);
    // The third member starts this one, so the host ends up with two indexes: 100 towards the
    // guest and 400 towards the third member.
    handshake(third, 300, host, 400);
    ASSERT_TRUE(rooms->expel(code, adminToken, guest.pubkey()));
    // Removal has to work in three ways: the guest can no longer send, its index 200 no longer
    // leads anywhere, and its key no longer attracts initiations.
    EXPECT_EQ(send(guest, transport(100)), std::nullopt);
    EXPECT_EQ(send(host, transport(200)), std::nullopt);
    EXPECT_EQ(send(host, initiation(5, guest.keys.publicKey)), std::nullopt);
    // Expelling the guest must not touch what the host announced to others.
    EXPECT_EQ(send(third, transport(400)), host.address);

    ASSERT_TRUE(rooms->leave(code, third.pubkey(), {}));
    EXPECT_EQ(send(third, transport(400)), std::nullopt);
    EXPECT_EQ(send(host, transport(300)), std::nullopt);
}

TEST_F(RelayRoutingTest, AClosedOrExpiredRoomForwardsNothing) {
    handshake(host, 100, guest, 200);
    ASSERT_TRUE(rooms->close(code, adminToken));
    EXPECT_EQ(send(host, transport(200)), std::nullopt);
    EXPECT_EQ(send(guest, transport(100)), std::nullopt);

    // The same key and address may open a new room once the old one is closed. The member code
    // still names the closed room, so created->codigo is used from here on.
    auto created = rooms->create(playerFor(host.keys, "Ana"));
    host.udpToken = created->udpToken;
    ASSERT_TRUE(rooms->acceptHello(host.address, helloOf(created->codigo, host)));
    const Member late = joinAs(created->codigo, peer("198.51.100.20", 40020));
    handshake(host, 1, late, 2);
    // Eight hours is short of the 24 h idle lifetime set in the fixture, so another limit ends the
    // room. Index 2, with its lifetime of 300 s, would be gone by now in any case; it is the
    // refused hello that shows the room itself has expired.
    clock.advance(8h);
    EXPECT_EQ(send(host, transport(2)), std::nullopt);
    EXPECT_FALSE(rooms->acceptHello(host.address, helloOf(created->codigo, host)));
}

TEST_F(RelayRoutingTest, IndexesAgeOutAndAreCappedPerMember) {
    handshake(host, 100, guest, 200);
    // One second short of the 300 s lifetime the index still routes. The second step counts 300 s
    // from that last use, so the index must be gone whether or not using it renews it.
    clock.advance(299s);
    EXPECT_EQ(send(host, transport(200)), guest.address);
    clock.advance(300s);
    EXPECT_EQ(send(host, transport(200)), std::nullopt);

    // A member holds 8 indexes: announcing many more keeps only its newest, and nobody else's go.
    handshake(guest, 300, third, 400);
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Twenty announcements stay below the burst of 50, so only the index cap is at work. Of
        // 1000 to 1019 the newest eight, 1012 to 1019, remain.
        ASSERT_EQ(send(host, initiation(1000 + i, guest.keys.publicKey)), guest.address);
    }
    EXPECT_EQ(rooms->indexesOf(code, host.pubkey()), 8u);
    EXPECT_EQ(send(guest, transport(1000)), std::nullopt);
    EXPECT_EQ(send(guest, transport(1019)), host.address);
    // The guest and the third member announced their indexes before the host's twenty, yet keep
    // them: the cap pushes out only the announcing member's own entries.
    EXPECT_EQ(send(third, transport(300)), guest.address);
    EXPECT_EQ(send(guest, transport(400)), third.address);
}

TEST_F(RelayRoutingTest, AnIndexAnotherMemberHoldsIsNotTakenOver) {
    handshake(host, 100, guest, 200);
    // The third member announces the host's index towards the same guest, and the guest's towards the
    // host: both refused, not forwarded, and the pair keeps its traffic.
    EXPECT_EQ(send(third, initiation(100, guest.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(third, initiation(200, host.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(guest, transport(100)), host.address);
    EXPECT_EQ(send(host, transport(200)), guest.address);
    // The same numbers between other members are other entries, and every pair keeps its own.
    handshake(third, 100, host, 200);
    // The lookup uses the sender together with the index. Number 100 leads to the host when the
    // guest sends it and to the third member when the host sends it, so equal numbers do not
    // collide.
    EXPECT_EQ(send(guest, transport(100)), host.address);
    EXPECT_EQ(send(host, transport(100)), third.address);
    EXPECT_EQ(send(third, transport(200)), host.address);
    EXPECT_EQ(send(host, transport(200)), guest.address);
}

TEST_F(RelayRoutingTest, AResponseMustCarryTheInitiatorsMac1) {
    ASSERT_EQ(send(host, initiation(100, guest.keys.publicKey)), guest.address);
    // Index 100 belongs to the host, so the response's mac1 must be made with the host's key.
    // Neither a third party's key nor the responder's own will do.
    EXPECT_EQ(send(guest, response(200, 100, third.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(guest, response(200, 100, guest.keys.publicKey)), std::nullopt);
    // Index 200 came in the refused responses and must not have been learned from them.
    EXPECT_EQ(send(host, transport(200)), std::nullopt);
    // The refused attempts do not use up index 100: a correct response to it still goes through.
    EXPECT_EQ(send(guest, response(201, 100, host.keys.publicKey)), host.address);
    EXPECT_EQ(send(host, transport(201)), guest.address);
}

TEST_F(RelayRoutingTest, AHandshakeFloodSpendsOnlyTheFloodersBudget) {
    handshake(host, 100, guest, 200);
    // Junk that fails every mac1 check spends the budget too: it is taken before any check.
    for (int i = 0; i < 200; ++i) {
        Bytes junk = initiation(static_cast<std::uint32_t>(5000 + i), guest.keys.publicKey);
        // Byte 120 lies inside the mac1 of a WireGuard initiation, which takes up bytes 116 to
        // 131, so the message keeps its type and size but matches no key.
        junk[120] ^= 0xff;
        EXPECT_EQ(send(third, junk), std::nullopt);
    }
    // A correct initiation is now dropped as well, because the third member's burst of 50 is
    // spent. The junk beyond those 50 must not draw on the room's shared budget of 62: the first
    // handshake took 2 and the junk 50, which leaves 10 for the handshake of the others below.
    EXPECT_EQ(send(third, initiation(1, guest.keys.publicKey)), std::nullopt);
    EXPECT_EQ(send(third, response(2, 200, host.keys.publicKey)), std::nullopt);
    // Everyone else's handshakes and data go on.
    handshake(guest, 300, host, 400);
    EXPECT_EQ(send(host, transport(200)), guest.address);
    EXPECT_EQ(send(guest, transport(400)), host.address);
    // The budget refills at its rate.
    clock.advance(1s);
    // One second at one handshake per second buys exactly one more, so the second initiation is
    // dropped again.
    EXPECT_EQ(send(third, initiation(1, guest.keys.publicKey)), guest.address);
    EXPECT_EQ(send(third, initiation(2, guest.keys.publicKey)), std::nullopt);
}

// The members of one room together have a budget too: one member's plus a share per member (here
// 50 + 3 × 4 = 62 at once, and 1 + 3 × 6 = 19 a second); within its share a member gets through even
// when it is spent, on the room's credit.
TEST_F(RelayRoutingTest, TheRoomsMembersTogetherSpendOneRoomBudget) {
    const auto forwarded = [&](const Member& from, const Member& to, std::uint32_t first, int count) {
        int through = 0;
        for (int i = 0; i < count; ++i) {
            through += send(from, initiation(first + static_cast<std::uint32_t>(i), to.keys.publicKey)) ? 1 : 0;
        }
        return through;
    };
    EXPECT_EQ(forwarded(host, guest, 1000, 60), 50) << "the host's own budget";
    EXPECT_EQ(forwarded(guest, host, 2000, 60), 12) << "what is left of the room's";
    EXPECT_EQ(forwarded(third, host, 3000, 60), 4) << "its share";
    clock.advance(1s);
    EXPECT_EQ(forwarded(third, host, 3100, 60), 15) << "the room's rate, less the share it owed";
    EXPECT_EQ(forwarded(guest, third, 2100, 60), 4) << "its share";
}

// A member's index quota follows its room's size: 4 per peer, at least 64.
TEST(RelayIndexQuota, FollowsTheRoomsSize) {
    testing::FakeClock clock;
    RoomTable rooms(clock);
    const KeyPair host = generateKeyPair();
    const KeyPair guest = generateKeyPair();
    const auto created = rooms.create(testing::playerFor(host, "Ana"));
    const auto joined = rooms.join(created->codigo, testing::playerFor(guest, "Luis"));
    const Endpoint hostAddress = testing::peer("198.51.100.1", 40001);
    const Endpoint guestAddress = testing::peer("198.51.100.2", 40002);
    ASSERT_TRUE(rooms.acceptHello(hostAddress, Hello{created->codigo, "HOST", toBase64(host.publicKey), created->udpToken}));
    ASSERT_TRUE(rooms.acceptHello(guestAddress, Hello{created->codigo, "CLIENTE", toBase64(guest.publicKey), joined->udpToken}));
    for (std::uint32_t i = 0; i < 500; ++i) {
        ASSERT_EQ(rooms.route(hostAddress, initiation(i, guest.publicKey)), guestAddress);
    }
    EXPECT_EQ(rooms.indexesOf(created->codigo, toBase64(host.publicKey)), 64u);
}

TEST_F(RelayRoutingTest, AHelloCannotTakeTheAddressOfALiveMember) {
    handshake(host, 100, guest, 200);
    // A member of another room, with its own valid token, forges the guest's address.
    Member intruder;
    auto created = rooms->create(playerFor(intruder.keys, "Otro"));
    intruder.role = "HOST";
    intruder.udpToken = created->udpToken;
    const Hello forged = helloOf(created->codigo, intruder);
    // The token and room are valid, so the refusal has to name the address as the reason and not
    // the credentials.
    EXPECT_EQ(rooms->acceptHello(guest.address, forged).error(), HelloRefusal::AddressInUse);
    EXPECT_EQ(send(host, transport(200)), guest.address);

    // While the guest keeps sending it stays live; after a long silence the address is free again,
    // as when a NAT hands a departed member's mapping to somebody else.
    clock.advance(10s);
    // This datagram restarts the guest's silence at 10 s. At 20 s it has been quiet for 10 s and
    // still holds the address; at 35 s it has been quiet for 25 s and the address is free. The
    // limit lies between the two.
    EXPECT_EQ(send(guest, transport(100)), host.address);
    clock.advance(10s);
    EXPECT_FALSE(rooms->acceptHello(guest.address, forged));
    clock.advance(15s);
    EXPECT_TRUE(rooms->acceptHello(guest.address, forged));
    // The guest has lost its address, so data for its index has nowhere to go.
    EXPECT_EQ(send(host, transport(200)), std::nullopt);
    // The guest heals with a hello from wherever its NAT now maps it.
    guest.address = peer("198.51.100.88", 48888);
    ASSERT_TRUE(rooms->acceptHello(guest.address, helloOf(code, guest)));
    // The index outlived the lost address, so a hello alone restores the traffic and no new
    // handshake is needed.
    EXPECT_EQ(send(host, transport(200)), guest.address);
}

TEST_F(RelayRoutingTest, AMemberThatMovesIsFoundAtItsNewAddress) {
    handshake(host, 100, guest, 200);
    const Endpoint oldAddress = guest.address;
    guest.address = peer("198.51.100.77", 47777);
    ASSERT_TRUE(rooms->acceptHello(guest.address, helloOf(code, guest)));
    EXPECT_EQ(send(host, transport(200)), guest.address);
    EXPECT_EQ(rooms->route(oldAddress, transport(100)), std::nullopt);
    EXPECT_EQ(send(guest, transport(100)), host.address);
}

TEST_F(RelayRoutingTest, ArbitraryDatagramsOnlyEverReachAnotherMemberOfTheSendersRoom) {
    handshake(host, 100, guest, 200);
    const Endpoint stranger = peer("192.0.2.1", 9);
    const std::vector<Endpoint> members{host.address, guest.address, third.address};
    const std::size_t sizes[] = {0, 1, 15, 16, 31, 32, 64, 92, 148, 149, 1500};
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = sizes[static_cast<std::size_t>(round) % std::size(sizes)];
        Bytes datagram = randomBytes(size);
        if (size >= 4 && round % 2 == 0) {
            // Half look like WireGuard, with an index the room may know.
            datagram[0] = static_cast<std::uint8_t>(1 + round % 4);
            datagram[1] = datagram[2] = datagram[3] = 0;
            if (size >= 8) {
                testing::putIndex(datagram, 4, round % 3 == 0 ? 100u : 200u);
            }
        }
        const Endpoint& from = round % 5 == 0 ? stranger : members[static_cast<std::size_t>(round) % 3];
        const auto target = rooms->route(from, datagram);
        if (from == stranger) {
            EXPECT_FALSE(target);
        } else if (target) {
            EXPECT_NE(*target, from);
            EXPECT_NE(std::ranges::find(members, *target), members.end());
        }
    }
}

}  // namespace
}  // namespace quintarel::coordinator

namespace quintarel::coordinator {
namespace {

// A full room with the default limits: the host and 253 guests, each pair with a session in both
// directions (its initiator's and its responder's index), as when every tunnel keeps its peers alive.
class FullRoomTest : public ::testing::Test {
protected:
    static constexpr std::size_t kMembers = 254;

    FullRoomTest() {
        members.resize(kMembers);
        // Element 0 is the host and the rest are guests; the loops below rely on that split.
        auto created = rooms.create(testing::playerFor(members[0].keys, "Host"));
        code = created->codigo;
        members[0].role = "HOST";
        members[0].udpToken = created->udpToken;
        for (std::size_t i = 1; i < kMembers; ++i) {
            auto joined = rooms.join(code, testing::playerFor(members[i].keys, "x"));
            members[i].role = "CLIENTE";
            members[i].udpToken = joined->udpToken;
        }
        for (std::size_t i = 0; i < kMembers; ++i) {
            members[i].address = testing::peer("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                                               static_cast<std::uint16_t>(40000 + i));
            EXPECT_TRUE(rooms.acceptHello(members[i].address, Hello{code, members[i].role, members[i].pubkey(),
                                                                    members[i].udpToken}));
        }
    }

    // Distinct per ordered pair: the index `from` announces for its session with `to`.
    static std::uint32_t indexOf(std::size_t from, std::size_t to) {
        // Both positions are below 65536, so the halves cannot overlap: indexOf(1, 2) is 65538 and
        // indexOf(2, 1) is 131073.
        return static_cast<std::uint32_t>(from << 16 | to);
    }

    std::optional<Endpoint> send(std::size_t from, const Bytes& datagram) {
        return rooms.route(members[from].address, datagram);
    }

    ::quintarel::testing::LogCapture logs;
    testing::FakeClock clock;
    RoomTable rooms{clock};
    std::string code;
    std::vector<Member> members;
};

TEST_F(FullRoomTest, EveryPairStaysRoutable) {
    // Member by member, as newcomers do their first handshakes with everybody: within the room's
    // handshake budget.
    for (std::size_t a = 0; a < kMembers; ++a) {
        // Starting at a + 1 visits each pair once, with the lower member as initiator. That makes
        // 254 × 253 / 2 = 32131 handshakes.
        for (std::size_t b = a + 1; b < kMembers; ++b) {
            ASSERT_EQ(send(a, initiation(indexOf(a, b), members[b].keys.publicKey)), members[b].address);
            ASSERT_EQ(send(b, response(indexOf(b, a), indexOf(a, b), members[a].keys.publicKey)),
                      members[a].address);
        }
        // Lets the handshake budgets refill before the next member's turn. All the steps add up to
        // 127 s, and the sessions made first must still be routable after that.
        clock.advance(500ms);
    }
    for (std::size_t a = 0; a < kMembers; ++a) {
        for (std::size_t b = 0; b < kMembers; ++b) {
            if (a != b) {
                // The index is the one b announced to a, hence the swapped arguments: a sender
                // always names the receiver's index.
                ASSERT_EQ(send(a, transport(indexOf(b, a), 0)), members[b].address) << a << " -> " << b;
            }
        }
        // Exactly one index per peer, 253 in all: none was pushed out by the quota and none was
        // counted twice.
        EXPECT_EQ(rooms.indexesOf(code, members[a].pubkey()), kMembers - 1);
    }
}

}  // namespace
}  // namespace quintarel::coordinator
