// What members flooding the relay can take from others, within their room and across rooms: a
// member's share of its room's handshakes, the service's full scans, and its index entries.
#include "coordinator/room_table.h"

#include "support/log_capture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using testing::initiation;
using testing::peer;
using testing::response;
using testing::transport;

struct Member {
    KeyPair keys = generateKeyPair();
    Endpoint address;
};

// Rooms of members bound to the relay, each member at an address of its own.
class RelayBoundsTest : public ::testing::Test {
protected:
    void start(RoomLimits limits) {
        limits.roomIdleLifetime = 24h;
        rooms = std::make_unique<RoomTable>(clock, limits);
    }

    std::vector<Member> roomOf(std::size_t size) {
        std::vector<Member> members(size);
        const auto created = rooms->create(testing::playerFor(members[0].keys, "Host"));
        bind(members[0], Hello{created->codigo, "HOST", toBase64(members[0].keys.publicKey), created->udpToken});
        for (std::size_t i = 1; i < size; ++i) {
            const auto joined = rooms->join(created->codigo, testing::playerFor(members[i].keys, "x"));
            bind(members[i],
                 Hello{created->codigo, "CLIENTE", toBase64(members[i].keys.publicKey), joined->udpToken});
        }
        codes.push_back(created->codigo);
        return members;
    }

    void bind(Member& member, const Hello& hello) {
        ++bound;
        member.address = peer("10.2." + std::to_string(bound / 250) + "." + std::to_string(bound % 250 + 1), 40000);
        ASSERT_TRUE(rooms->acceptHello(member.address, hello));
    }

    bool delivered(const Member& from, const Bytes& datagram, const Member& to) {
        return rooms->route(from.address, datagram) == to.address;
    }

    // A fresh index for every handshake of the test.
    std::uint32_t nextIndex() { return ++lastIndex; }

    // A handshake from `initiator` to `responder`, each message expected through: the indexes the two
    // announced, which datagrams to each of them name.
    std::pair<std::uint32_t, std::uint32_t> handshake(const Member& initiator, const Member& responder) {
        const std::uint32_t initiatorIndex = nextIndex();
        const std::uint32_t responderIndex = nextIndex();
        EXPECT_TRUE(delivered(initiator, initiation(initiatorIndex, responder.keys.publicKey), responder));
        EXPECT_TRUE(
            delivered(responder, response(responderIndex, initiatorIndex, initiator.keys.publicKey), initiator));
        return {initiatorIndex, responderIndex};
    }

    ::quintarel::testing::LogCapture logs;
    testing::FakeClock clock;
    std::unique_ptr<RoomTable> rooms;
    std::vector<std::string> codes;
    int bound = 0;
    std::uint32_t lastIndex = 0;
};

// Two members flood their room with initiations that fit nobody, far past their budgets, while the
// host sends the guest one a second with the default budgets: each of the host's gets through (once,
// two such members emptied the room's budget for minutes).
TEST_F(RelayBoundsTest, OneMembersShareOfTheRoomHoldsWhileTwoOthersFlood) {
    start(RoomLimits{});
    const std::vector<Member> room = roomOf(4);
    const Key nobody = generateKeyPair().publicKey;
    int through = 0;
    for (int step = 0; step < 3000; ++step) {
        for (const Member& flooder : {room[2], room[3]}) {
            for (int i = 0; i < 10; ++i) {
                EXPECT_FALSE(rooms->route(flooder.address, initiation(nextIndex(), nobody)));
            }
        }
        // Right after the flood, when the room's budget holds least.
        if (step % 100 == 0) {
            through += delivered(room[0], initiation(nextIndex(), room[1].keys.publicKey), room[1]) ? 1 : 0;
        }
        clock.advance(10ms);
    }
    EXPECT_EQ(through, 30);
}

// Ten rooms of attackers scan as fast as their budgets let them: each attacker sends initiations for
// the other members of its room in turn, the next one only once the last got through, so that none is
// among the four it reached last and each one is tried against the whole room. A room of three
// meanwhile makes its first handshakes, rekeys and sends data: all of it is delivered, and the
// attackers' scans together stay within their members' shares and the common budget.
TEST_F(RelayBoundsTest, ALegitimateRoomIsServedWhileManyRoomsOfAttackersScan) {
    RoomLimits limits;
    limits.scanChecksPerSecondPerMember = 16;
    limits.scanCheckBurstPerMember = 64;
    limits.scanChecksPerSecond = 200;
    limits.scanCheckBurst = 200;
    start(limits);
    std::vector<std::vector<Member>> attackers;
    for (int i = 0; i < 10; ++i) {
        attackers.push_back(roomOf(6));
    }
    // Which other member each attacker sends for next: 1 to 5 places after it.
    std::vector<std::vector<std::size_t>> next(attackers.size(), std::vector<std::size_t>(6, 1));
    const std::vector<Member> friends = roomOf(3);
    // Each pair's session: the index each side announced in its last handshake.
    std::uint32_t sessions[3][3] = {};
    const auto rekey = [&](std::size_t a, std::size_t b) {
        std::tie(sessions[a][b], sessions[b][a]) = handshake(friends[a], friends[b]);
    };

    constexpr int kSteps = 300;  // 30 s
    int scans = 0;
    for (int step = 0; step < kSteps; ++step) {
        for (std::size_t r = 0; r < attackers.size(); ++r) {
            const std::vector<Member>& room = attackers[r];
            for (std::size_t from = 0; from < room.size(); ++from) {
                for (int i = 0; i < 2; ++i) {
                    std::size_t& offset = next[r][from];
                    const Member& to = room[(from + offset) % room.size()];
                    if (delivered(room[from], initiation(nextIndex(), to.keys.publicKey), to)) {
                        ++scans;
                        offset = offset % 5 + 1;
                    }
                }
            }
        }
        if (step % 100 == 0) {
            rekey(0, 1);
            rekey(2, 0);
            rekey(1, 2);
        }
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) {
                if (a != b) {
                    ASSERT_TRUE(delivered(friends[a], transport(sessions[b][a]), friends[b])) << a << " -> " << b;
                }
            }
        }
        clock.advance(100ms);
    }
    // A scan of a room of six is five checks.
    const int checks = 5 * scans;
    EXPECT_LE(checks, 60 * (64 + 16 * 30) + 200 + 200 * 30);
    EXPECT_GT(scans, 0);
}

// One room of attackers announces fresh indexes past every quota while a room of three makes its
// handshakes: the entries of all rooms stay within every member's reserved ones and the shared ones,
// and the room of three keeps every entry it needs.
TEST_F(RelayBoundsTest, IndexEntriesStayWithinTheReservedAndSharedOnes) {
    RoomLimits limits;
    limits.minIndexesPerMember = 8;
    limits.indexesPerPeer = 4;
    limits.indexesPerMember = 64;
    limits.sharedIndexes = 100;
    start(limits);
    const std::vector<Member> attackers = roomOf(10);
    const std::vector<Member> friends = roomOf(3);
    const auto entries = [&] {
        std::size_t total = 0;
        for (const std::string& code : codes) {
            const auto state = rooms->state(code);
            total += rooms->indexesOf(code, state->host.pubkey);
            for (const MemberView& client : state->clientes) {
                total += rooms->indexesOf(code, client.pubkey);
            }
        }
        return total;
    };
    for (int round = 0; round < 50; ++round) {
        for (std::size_t from = 0; from < attackers.size(); ++from) {
            const Member& to = attackers[(from + 1) % attackers.size()];
            ASSERT_TRUE(delivered(attackers[from], initiation(nextIndex(), to.keys.publicKey), to));
        }
        clock.advance(1s);
    }
    EXPECT_EQ(entries(), 10 * 8 + 100u) << "every attacker's reserved entries and all the shared ones";
    for (std::size_t a = 0; a < friends.size(); ++a) {
        for (std::size_t b = a + 1; b < friends.size(); ++b) {
            const auto [initiator, responder] = handshake(friends[a], friends[b]);
            EXPECT_TRUE(delivered(friends[a], transport(responder), friends[b]));
            EXPECT_TRUE(delivered(friends[b], transport(initiator), friends[a]));
        }
    }
    EXPECT_LE(entries(), 13 * 8 + 100u);
}

}  // namespace
}  // namespace quintarel::coordinator
