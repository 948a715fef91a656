/*
 * Checks how a relay passes datagrams between the members of a room, on two levels. RelayTest runs
 * the service with loopback sockets: members register over HTTP, bind their socket with a hello,
 * and handshake messages then teach the relay which receiver index belongs to whom, so that data
 * can follow. That something was dropped is mostly shown by order: a marker sent afterwards must
 * be the first thing to arrive. The RelayThread tests put a ScriptedSocket under a Relay instead
 * and drive its thread by hand with a fake clock, to reach receive errors, exceptions and the
 * periodic log summaries.
 */
#include "coordinator/relay.h"
#include "service_support.h"
#include "support/log_capture.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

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
    // Filled by makeHost only and needed to expel a guest over HTTP; for guests it stays empty.
    std::string adminToken;
    FakePeer peer;

    // Built from the current fields at each call, so a test can alter the token or the keys of a
    // Member and send a hello that does not match any registration.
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

    // Needs the code of an existing room, so the host has to be made first. Like makeHost it only
    // registers the member: until its hello is accepted, the relay knows no address for it.
    void makeGuest(Member& member, const std::string& code) {
        const Json joined = okJson(join(code, member.keys));
        member.code = code;
        member.role = "CLIENTE";
        member.udpToken = joined["udp_token"];
    }

    // As the session client does: five identical hellos.
    void sendHellos(const Member& member) {
        // Nothing here waits for an effect. Tests whose hellos must be refused call this directly,
        // since the binding that sayHello waits for would never appear.
        for (int i = 0; i < 5; ++i) {
            member.peer.sendText(service->relayPort(), member.hello());
        }
    }

    // Hellos of different members may be read by different relay threads: a member's own datagrams
    // follow its hello in order, but another's may overtake it, so the test waits for the binding.
    void sayHello(const Member& member) {
        sendHellos(member);
        const std::string key = toBase64(member.keys.publicKey);
        // Polls up to 1000 times with 2 ms between tries, so at least two seconds pass before it
        // gives up. The JSON keeps the host apart from the guests; appending it to a copy of the
        // guest list lets one loop serve both roles.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const Json room = okJson(state(member.code));
            Json records = room["clientes"];
            records.push_back(room["host"]);
            for (const Json& record : records) {
                // The key alone proves nothing, because the record exists from registration on. A
                // loopback address in its endpoint shows that the hello has been handled.
                if (record["pubkey"] == key && record["endpoint"].get<std::string>().starts_with("127.0.0.1:")) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the relay never bound " << key;
    }

    // The next datagram `to` receives must be `expected`, coming from the relay's port. A datagram that
    // should have been dropped would arrive first, since the relay handles datagrams in order.
    void expectNext(const Member& to, const Bytes& expected) {
        const auto received = to.peer.receive();
        // This leaves only the helper, not the calling test; it keeps the lines below from
        // dereferencing an empty result.
        ASSERT_TRUE(received) << "nothing arrived";
        EXPECT_EQ(received->fromPort, service->relayPort());
        EXPECT_EQ(received->datagram, expected);
    }

    // The base fixture comes first because the requests need the running service, the guest needs
    // the host's code, and both need their tokens before they can say hello. Every test therefore
    // starts with two bound members but without any handshake between them.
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
    // Each side picks an index for itself and the other side addresses it by that number. The host
    // announces 0x1111 here and the guest answers with 0x2222, so data to the guest carries 0x2222
    // and data to the host 0x1111.
    const Bytes first = initiation(0x1111, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), first);
    expectNext(guest, first);

    const Bytes second = response(0x2222, 0x1111, host.keys.publicKey);
    guest.peer.sendTo(service->relayPort(), second);
    expectNext(host, second);

    const Bytes toGuest = transport(0x2222, 1200);
    host.peer.sendTo(service->relayPort(), toGuest);
    expectNext(guest, toGuest);
    // A payload of zero bytes is the smallest transport message and must be forwarded like any
    // other.
    const Bytes toHost = transport(0x1111, 0);
    guest.peer.sendTo(service->relayPort(), toHost);
    expectNext(host, toHost);

    // The room state shows where the relay found each member.
    const Json room = okJson(state(host.code));
    EXPECT_EQ(room["host"]["endpoint"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
}

// A train, as an engine sends it: datagrams of one size, the last shorter, each numbered.
std::vector<Bytes> trainOf(std::span<const std::uint32_t> receivers, std::size_t payload) {
    std::vector<Bytes> train;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        // With 20 receivers and a payload of 1200, the first 19 datagrams carry 1200 bytes and the
        // last one 600.
        Bytes datagram = transport(receivers[i], i + 1 == receivers.size() ? payload / 2 : payload);
        // The position makes datagrams for the same receiver differ, so a swapped order shows in
        // the comparison. One byte tells at most 256 of them apart.
        datagram[16] = static_cast<std::uint8_t>(i);
        train.push_back(std::move(datagram));
    }
    return train;
}

Bytes concatenated(std::span<const Bytes> datagrams) {
    Bytes all;
    for (const Bytes& datagram : datagrams) {
        all.insert(all.end(), datagram.begin(), datagram.end());
    }
    return all;
}

TEST_F(RelayTest, TrainsAreRoutedDatagramByDatagramAndLeaveAsTrains) {
    Member third;
    makeGuest(third, host.code);
    sayHello(third);
    // Two handshakes give the relay both routes used below: 0x2222 leads to the guest and 0x3333
    // to the third member. The host takes a separate index for each, 0x1111 and 0x1112, so that
    // the two answers cannot be confused.
    host.peer.sendTo(service->relayPort(), initiation(0x1111, guest.keys.publicKey));
    expectNext(guest, initiation(0x1111, guest.keys.publicKey));
    guest.peer.sendTo(service->relayPort(), response(0x2222, 0x1111, host.keys.publicKey));
    expectNext(host, response(0x2222, 0x1111, host.keys.publicKey));
    host.peer.sendTo(service->relayPort(), initiation(0x1112, third.keys.publicKey));
    expectNext(third, initiation(0x1112, third.keys.publicKey));
    third.peer.sendTo(service->relayPort(), response(0x3333, 0x1112, host.keys.publicKey));
    expectNext(host, response(0x3333, 0x1112, host.keys.publicKey));

    // All to the guest: it arrives in one piece, as it was sent.
    guest.peer.receiveTrainsWhole();
    const std::vector<std::uint32_t> toGuest(20, 0x2222);
    const std::vector<Bytes> train = trainOf(toGuest, 1200);
    host.peer.sendTrain(service->relayPort(), train);
    const auto whole = guest.peer.receive();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->fromPort, service->relayPort());
    // The segment size is that of the full datagrams, not of the short last one; it is what allows
    // the joined bytes to be cut back into the original 20.
    EXPECT_EQ(whole->segmentSize, train.front().size());
    EXPECT_EQ(whole->datagram, concatenated(train));

    // Shared between two members: each gets its own, in order, and nothing of the other's.
    const std::vector<std::uint32_t> mixed = {0x2222, 0x3333, 0x3333, 0x2222, 0x2222, 0x3333, 0x2222};
    // Positions 0, 3, 4 and 6 belong to the guest and 1, 2 and 5 to the third member. The short
    // datagram, with 300 bytes instead of 600, is the guest's last, so the third member's share
    // has datagrams of one size only.
    const std::vector<Bytes> shared = trainOf(mixed, 600);
    host.peer.sendTrain(service->relayPort(), shared);
    std::vector<Bytes> forGuest;
    std::vector<Bytes> forThird;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        (mixed[i] == 0x2222 ? forGuest : forThird).push_back(shared[i]);
    }
    const Bytes expectedGuest = concatenated(forGuest);
    // Read whole, the guest's consecutive ones come as one train.
    Bytes guestBytes;
    // How many pieces the guest's share arrives in is left open, so the bytes are gathered until
    // the expected length is reached. A foreign, missing or reordered datagram makes the
    // comparison after the loop fail, or the receive come back empty.
    while (guestBytes.size() < expectedGuest.size()) {
        const auto received = guest.peer.receive();
        ASSERT_TRUE(received);
        guestBytes.insert(guestBytes.end(), received->datagram.begin(), received->datagram.end());
    }
    EXPECT_EQ(guestBytes, expectedGuest);
    for (const Bytes& datagram : forThird) {
        expectNext(third, datagram);
    }
    EXPECT_FALSE(third.peer.hasPending());
}

TEST_F(RelayTest, AnInitiationForSomeoneElseIsNotDelivered) {
    Member third;
    makeGuest(third, host.code);
    sayHello(third);
    // The one for the third member goes first on purpose: if it were delivered to the guest as
    // well, it would arrive there ahead of forGuest.
    host.peer.sendTo(service->relayPort(), initiation(0x10, third.keys.publicKey));
    const Bytes forGuest = initiation(0x11, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), forGuest);
    expectNext(guest, forGuest);
    expectNext(third, initiation(0x10, third.keys.publicKey));
}

TEST_F(RelayTest, UnknownSendersAndRefusedHellosForwardNothing) {
    // The handshake has to come first. Without it 0x2222 would lead nowhere, and the datagrams
    // below would be dropped for their index rather than for their sender.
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
    // The token is a real one of the same room but belongs to the host, so it must not be accepted
    // together with the guest's key.
    impostor.udpToken = host.udpToken;
    sendHellos(impostor);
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
    sendHellos(attacker);

    // An initiation is routed by the public key it is meant for. Had the hello with token "00"
    // been accepted, the guest's key would now be bound to the other socket and this datagram
    // would go there.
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
    // The key is encoded because base64 can contain '+', '/' and '=', and a plain '+' in a query
    // may be read as a space.
    ASSERT_EQ(client->Delete(("/cerrar/" + host.code + "?admin_token=" + host.adminToken + "&pubkey=" +
                              encodeQueryValue(toBase64(guest.keys.publicKey)))
                                 .c_str())
                  ->status,
              200);
    // Tries each way that worked before the expulsion, plus a new one: the guest's data to the
    // host, the host's data to the guest's old index, and a fresh initiation for the guest's key.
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
    // Two things would have to arrive earlier if they were forwarded: the expelled guest's data
    // for 0x1111, and the host's initiation 0x1114, which names the host's own key.
    expectNext(host, initiation(0x1115, host.keys.publicKey));
}

TEST_F(RelayTest, AHandshakeFloodFromOneMemberLeavesTheOthersAndTheApiAlone) {
    Member flooder;
    makeGuest(flooder, host.code);
    sayHello(flooder);
    // Initiations for a key outside the room: each would cost a mac1 check per member.
    std::jthread flood([&] {
        // Runs beside the requests below. The lambda uses flooder by reference, which holds even
        // if an assertion ends the test early, because the jthread joins on destruction and is
        // destroyed before flooder.
        for (std::uint32_t i = 0; i < 20000; ++i) {
            flooder.peer.sendTo(service->relayPort(), initiation(i, generateKeyPair().publicKey));
        }
    });
    for (int i = 0; i < 20; ++i) {
        const auto answer = state(host.code);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
    }
    flood.join();
    const Bytes first = initiation(0x1111, guest.keys.publicKey);
    host.peer.sendTo(service->relayPort(), first);
    expectNext(guest, first);
    const Bytes second = response(0x2222, 0x1111, host.keys.publicKey);
    guest.peer.sendTo(service->relayPort(), second);
    expectNext(host, second);
}

// A socket the test feeds by hand; it can fail or throw on the relay's thread when told to.
class ScriptedSocket final : public UdpSocket {
public:
    Endpoint localEndpoint() const override { return testing::endpoint("127.0.0.1", 1); }

    SocketHandle handle() const override { return -1; }

    // A running total that only grows, so a reader has to take the difference between two readings
    // to learn what is new.
    std::uint64_t dropped() const override { return dropped_.load(); }

    void drop(std::uint64_t count) { dropped_ += count; }

    // Runs on the relay's thread and blocks until there is something to do. An interrupt comes
    // before a failure, a failure before a throw, and all three before waiting datagrams. The
    // interrupt and the failure stay set for later calls, while the throw happens once.
    Result<std::size_t> receive(std::span<ReceiveSlot> slots) override {
        std::unique_lock lock(mu_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return interrupted_ || !inbox_.empty() || failure_ || throwNext_; });
        waiting_ = false;
        if (interrupted_) {
            return 0;
        }
        if (failure_) {
            return fail(*failure_);
        }
        if (throwNext_) {
            throwNext_ = false;
            throw std::runtime_error("estado imposible");
        }
        std::size_t count = 0;
        for (; count < slots.size() && !inbox_.empty(); ++count) {
            const auto& [from, datagram] = inbox_.front();
            std::copy(datagram.begin(), datagram.end(), slots[count].buffer.begin());
            slots[count].from = from;
            slots[count].size = datagram.size();
            inbox_.pop_front();
        }
        return count;
    }

    void send(std::span<const OutgoingDatagram>) override {}

    void interrupt() override {
        std::lock_guard lock(mu_);
        interrupted_ = true;
        changed_.notify_all();
    }

    void deliver(const Endpoint& from, const std::string& text) {
        std::lock_guard lock(mu_);
        inbox_.emplace_back(from, Bytes(text.begin(), text.end()));
        changed_.notify_all();
    }

    void failWith(std::string error) {
        std::lock_guard lock(mu_);
        failure_ = std::move(error);
        changed_.notify_all();
    }

    void throwOnNextReceive() {
        std::lock_guard lock(mu_);
        throwNext_ = true;
        changed_.notify_all();
    }

    // Until the relay has handled everything delivered and waits for more.
    void waitUntilIdle() {
        // Both conditions are needed. Just after deliver, waiting_ is still true until the relay's
        // thread wakes, and only the filled inbox shows that work is left; once the inbox is
        // emptied, waiting_ stays false until the relay has finished and calls receive again.
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return waiting_ && inbox_.empty(); });
    }

private:
    // Guards everything below except dropped_, which is atomic because it is read and raised
    // without the lock.
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::pair<Endpoint, Bytes>> inbox_;
    std::optional<std::string> failure_;
    bool throwNext_ = false;
    bool interrupted_ = false;
    bool waiting_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

struct ScriptedRelay {
    explicit ScriptedRelay(std::function<void(std::string_view)> onFatal = {}) {
        auto owned = std::make_unique<ScriptedSocket>();
        // The pointer is taken before ownership moves on to the relay, so it may be used only
        // while the relay exists.
        socket = owned.get();
        std::vector<std::unique_ptr<UdpSocket>> sockets;
        sockets.push_back(std::move(owned));
        relay = std::make_unique<Relay>(rooms, std::move(sockets), clock,
                                        RelayOptions{.reportPeriod = std::chrono::seconds(60),
                                                     .onFatal = std::move(onFatal)});
    }

    // The order matters: the table refers to the clock and the relay to both, and members are
    // destroyed in reverse, so the relay goes first.
    testing::FakeClock clock;
    RoomTable rooms{clock};
    ScriptedSocket* socket = nullptr;
    std::unique_ptr<Relay> relay;
};

TEST(RelayThread, AReceiveErrorOrAnExceptionEndsInOneFatalLine) {
    struct Case {
        const char* what;
        std::function<void(ScriptedSocket&)> breakIt;
        const char* expected;
    };
    const Case cases[] = {
        {"receive error", [](ScriptedSocket& socket) { socket.failWith("recvmmsg: red caída"); }, "red caída"},
        {"exception", [](ScriptedSocket& socket) { socket.throwOnNextReceive(); }, "estado imposible"},
    };
    for (const Case& c : cases) {
        // Declared before the relay so that it outlives the thread that fulfils it. A promise
        // takes one value only: a second fatal line would make set_value throw.
        std::promise<std::string> fatalLine;
        ScriptedRelay relay([&](std::string_view line) { fatalLine.set_value(std::string(line)); });
        c.breakIt(*relay.socket);
        const std::string line = fatalLine.get_future().get();
        EXPECT_TRUE(line.starts_with("[!] [RELAY]")) << c.what << ": " << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << c.what << ": " << line;
    }
}

TEST(RelayThread, DatagramsTheSystemDroppedAreSummedUpOncePerPeriod) {
    ::quintarel::testing::LogCapture logs;
    ScriptedRelay relay;
    const Endpoint from = testing::peer("192.0.2.1", 9);
    const auto summaries = [&] {
        std::vector<std::string> found;
        for (const std::string& line : logs.lines()) {
            if (line.find("búfer de recepción lleno") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    // The 40 are noticed while the first period is still running. The 2 come after the clock has
    // moved by 60 s, and the datagram delivered then lets the relay find the period over and
    // report 40 + 2 = 42. Waiting until idle before each advance fixes the time at which a
    // datagram is handled.
    relay.socket->drop(40);
    relay.socket->deliver(from, "nadie");
    relay.socket->waitUntilIdle();
    relay.clock.advance(std::chrono::seconds(60));
    relay.socket->drop(2);
    relay.socket->deliver(from, "nadie");
    relay.socket->waitUntilIdle();
    // A period without drops writes nothing.
    relay.clock.advance(std::chrono::seconds(60));
    relay.socket->deliver(from, "nadie");
    relay.socket->waitUntilIdle();

    const std::vector<std::string> lines = summaries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[RELAY] Datagramas perdidos con el búfer de recepción lleno en los últimos 60 s: 42"),
              std::string::npos)
        << lines[0];
}

TEST(RelayThread, RefusedHellosAreSummedUpOncePerPeriod) {
    ::quintarel::testing::LogCapture logs;
    ScriptedRelay relay;
    const KeyPair host = generateKeyPair();
    const auto created = relay.rooms.create(testing::playerFor(host, "Ana"));
    const Endpoint from = testing::peer("192.0.2.1", 9);
    const std::string badToken = formatHello({created->codigo, "HOST", toBase64(host.publicKey), "00"});
    // Each round adds one refusal of three kinds: malformed, unknown room and wrong token, 90 in
    // all. The malformed hello sent after 60 s is still counted in the period it closes, which
    // gives 91 with 31 malformed. The wrong token after it opens the next period and must not
    // cause a second line.
    for (int i = 0; i < 30; ++i) {
        relay.socket->deliver(from, "Quintarel_HELLO:roto");
        relay.socket->deliver(from, formatHello({"ZZZZ", "HOST", toBase64(host.publicKey), "00"}));
        relay.socket->deliver(from, badToken);
    }
    relay.socket->waitUntilIdle();
    relay.clock.advance(std::chrono::seconds(60));
    relay.socket->deliver(from, "Quintarel_HELLO:roto");
    relay.socket->waitUntilIdle();
    relay.socket->deliver(from, badToken);
    relay.socket->waitUntilIdle();

    std::vector<std::string> reports;
    for (const std::string& line : logs.lines()) {
        if (line.find("HELLO") != std::string::npos) {
            reports.push_back(line);
        }
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("[RELAY] HELLO rechazados en los últimos 60 s: 91 (mal formados 31, sala desconocida "
                              "30, clave ajena 0, token inválido 30, dirección de un miembro activo 0)"),
              std::string::npos)
        << reports[0];
}

}  // namespace
}  // namespace quintarel::coordinator
