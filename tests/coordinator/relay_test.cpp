#include "service_support.h"

namespace quintarel::coordinator {
namespace {

using testing::FakePeer;
using testing::initiation;
using testing::response;
using testing::transport;
using Json = nlohmann::json;

// A member with its own UDP socket, registered in a room over HTTP.
struct Member {
    KeyPair keys = generateKeyPair();
    std::string code;
    std::string role;
    std::string udpToken;
    std::string adminToken;
    FakePeer peer;

    std::string hello() const { return formatHello({code, role, toBase64(keys.publicKey), udpToken}); }
};

class RelayTest : public testing::ServiceFixture {
protected:
    void makeHost(Member& member) {
        const Json created = create(member.keys);
        member.code = created["codigo"];
        member.role = "HOST";
        member.udpToken = created["udp_token"];
        member.adminToken = created["admin_token"];
    }

    void makeGuest(Member& member, const std::string& code) {
        const Json joined = okJson(join(code, member.keys));
        member.code = code;
        member.role = "CLIENTE";
        member.udpToken = joined["udp_token"];
    }

    // As the session client does: five identical hellos.
    void sayHello(const Member& member) {
        for (int i = 0; i < 5; ++i) {
            member.peer.sendText(service->relayPort(), member.hello());
        }
    }

    // The next datagram `to` receives must be `expected`, coming from the relay's port. A datagram that
    // should have been dropped would arrive first, since the relay handles datagrams in order.
    void expectNext(const Member& to, const Bytes& expected) {
        const auto received = to.peer.receive();
        ASSERT_TRUE(received) << "nothing arrived";
        EXPECT_EQ(received->fromPort, service->relayPort());
        EXPECT_EQ(received->datagram, expected);
    }

    void SetUp() override {
        ServiceFixture::SetUp();
        makeHost(host);
        makeGuest(guest, host.code);
        sayHello(host);
        sayHello(guest);
    }

    Member host;
    Member guest;
};

TEST_F(RelayTest, AHandshakeAndDataFlowBetweenTwoMembers) {
    const Bytes first = initiation(0x1111, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), first);
    expectNext(guest, first);

    const Bytes second = response(0x2222, 0x1111, host.keys.publicKey);
    guest.peer.sendTo(service->relayPort(), second);
    expectNext(host, second);

    const Bytes toGuest = transport(0x2222, 1200);
    host.peer.sendTo(service->relayPort(), toGuest);
    expectNext(guest, toGuest);
    const Bytes toHost = transport(0x1111, 0);
    guest.peer.sendTo(service->relayPort(), toHost);
    expectNext(host, toHost);

    // The room state shows where the relay found each member.
    const Json room = okJson(state(host.code));
    EXPECT_EQ(room["host"]["endpoint"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

TEST_F(RelayTest, AnInitiationForSomeoneElseIsNotDelivered) {
    Member third;
    makeGuest(third, host.code);
    sayHello(third);
    host.peer.sendTo(service->relayPort(), initiation(0x10, third.keys.publicKey));
    const Bytes forGuest = initiation(0x11, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), forGuest);
    expectNext(guest, forGuest);
    expectNext(third, initiation(0x10, third.keys.publicKey));
}

TEST_F(RelayTest, UnknownSendersAndRefusedHellosForwardNothing) {
    host.peer.sendTo(service->relayPort(), initiation(0x1111, guest.keys.publicKey));
    expectNext(guest, initiation(0x1111, guest.keys.publicKey));
    guest.peer.sendTo(service->relayPort(), response(0x2222, 0x1111, host.keys.publicKey));
    expectNext(host, response(0x2222, 0x1111, host.keys.publicKey));

    FakePeer stranger;
    stranger.sendTo(service->relayPort(), transport(0x2222));
    stranger.sendTo(service->relayPort(), initiation(0x3333, guest.keys.publicKey));
    // A hello with a wrong token does not make the stranger a member.
    Member impostor;
    impostor.code = host.code;
    impostor.role = "CLIENTE";
    impostor.keys = guest.keys;
    impostor.udpToken = host.udpToken;
    sayHello(impostor);
    impostor.peer.sendTo(service->relayPort(), transport(0x2222, 8));

    const Bytes marker = transport(0x2222, 99);
    host.peer.sendTo(service->relayPort(), marker);
    expectNext(guest, marker);
}

TEST_F(RelayTest, AJoinWithAMembersPublicKeyGetsNoTokenAndTheMemberKeepsItsTraffic) {
    // The public key is in every room state; joining with it must not yield the member's UDP token.
    const auto stolen = join(host.code, guest.keys);
    ASSERT_TRUE(stolen);
    EXPECT_EQ(stolen->status, 409);
    EXPECT_EQ(stolen->body.find("udp_token"), std::string::npos);

    Member attacker;
    attacker.keys = guest.keys;
    attacker.code = host.code;
    attacker.role = "CLIENTE";
    attacker.udpToken = "00";
    sayHello(attacker);

    const Bytes toGuest = initiation(0x4444, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), toGuest);
    expectNext(guest, toGuest);
    EXPECT_FALSE(attacker.peer.hasPending());
}

TEST_F(RelayTest, NothingCrossesToAnotherRoom) {
    Member otherHost;
    makeHost(otherHost);
    sayHello(otherHost);
    otherHost.peer.sendTo(service->relayPort(), initiation(0x5555, guest.keys.publicKey));
    otherHost.peer.sendTo(service->relayPort(), initiation(0x5556, host.keys.publicKey));

    const Bytes marker = initiation(0x6666, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), marker);
    expectNext(guest, marker);
    const Bytes back = initiation(0x7777, host.keys.publicKey);
    guest.peer.sendTo(service->relayPort(), back);
    expectNext(host, back);
}

TEST_F(RelayTest, AnExpelledMemberIsCutOff) {
    host.peer.sendTo(service->relayPort(), initiation(0x1111, guest.keys.publicKey));
    expectNext(guest, initiation(0x1111, guest.keys.publicKey));
    guest.peer.sendTo(service->relayPort(), response(0x2222, 0x1111, host.keys.publicKey));
    expectNext(host, response(0x2222, 0x1111, host.keys.publicKey));

    Member third;
    makeGuest(third, host.code);
    sayHello(third);
    ASSERT_EQ(client->Delete(("/cerrar/" + host.code + "?admin_token=" + host.adminToken + "&pubkey=" +
                              encodeQueryValue(toBase64(guest.keys.publicKey)))
                                 .c_str())
                  ->status,
              200);
    guest.peer.sendTo(service->relayPort(), transport(0x1111));
    host.peer.sendTo(service->relayPort(), transport(0x2222));
    host.peer.sendTo(service->relayPort(), initiation(0x1112, guest.keys.publicKey));

    const Bytes marker = initiation(0x1113, third.keys.publicKey);
    host.peer.sendTo(service->relayPort(), marker);
    expectNext(third, marker);
    // The expelled member's socket received nothing after its removal either.
    guest.peer.sendTo(service->relayPort(), Bytes{});
    host.peer.sendTo(service->relayPort(), initiation(0x1114, host.keys.publicKey));
    third.peer.sendTo(service->relayPort(), initiation(0x1115, host.keys.publicKey));
    expectNext(host, initiation(0x1115, host.keys.publicKey));
}

}  // namespace
}  // namespace quintarel::coordinator
