// Room watches against the running service: a watch answers as soon as the room changes, after the
// wait with the same state, and at once when the counter it names is already stale.
#include "service_support.h"

#include "coordinator/room_watches.h"

#include <future>

namespace quintarel::coordinator {
namespace {

using Json = nlohmann::json;

// Gives each test a running service with one room in it, whose code and adminToken the tests use.
// A watch runs on its own thread and connection, so the test thread stays free to change the room
// through the shared client and then collect the reply from the future.
class RoomWatchTest : public testing::ServiceFixture {
protected:
    // Can be called again inside a test: startService drops the old client and service first, and
    // code and adminToken are then overwritten with those of the new room.
    void SetUp() override {
        CoordinatorOptions options;
        options.quotas = testing::unlimitedQuotas();
        // Longer than any test waits for a reply: whatever answers in time answers because of a change.
        options.watches.wait = std::chrono::seconds(30);
        startService(std::move(options));
        const Json created = create(host);
        code = created["codigo"];
        adminToken = created["admin_token"];
    }

    std::uint64_t cambios() { return okJson(state(code))["cambios"].get<std::uint64_t>(); }

    // A watch on its own connection, as each session client has.
    std::future<httplib::Result> watch(std::uint64_t since, std::optional<std::string> spelled = std::nullopt) {
        // The port and path are worked out on the calling thread and copied in, so the request
        // never touches the fixture, even while a test destroys the service. A future from
        // std::async also blocks in its destructor until the request has ended.
        return std::async(std::launch::async, [port = service->httpPort(), path = "/estado/" + spelled.value_or(code) +
                                                                             "?esperar=" + std::to_string(since)] {
            httplib::Client watcher("127.0.0.1", port);
            watcher.set_default_headers({{"X-API-Key", testing::kApiKey}});
            // Shorter than the 30 second wait of the service, so a watch that misses its change
            // ends as a failed result and not as a late answer.
            watcher.set_read_timeout(std::chrono::seconds(10));
            return watcher.Get(path.c_str());
        });
    }

    // Gives the watch time to be registered: a change before that is found when it is.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

    KeyPair host = generateKeyPair();
    std::string code;
    // Belongs to the room made by this class's SetUp. Tests that put another room in code do not
    // renew it, and RoomWatchShareTest leaves it empty.
    std::string adminToken;
};

TEST_F(RoomWatchTest, ThePlainReadCarriesTheCounterAndEveryChangeMovesIt) {
    const Json first = okJson(state(code));
    // An exact count, so a field added to the room state or dropped from it fails here.
    EXPECT_EQ(first.size(), 5u) << first;
    const std::uint64_t before = first["cambios"];
    EXPECT_EQ(okJson(state(code))["cambios"], before) << "reading changes nothing";
    const KeyPair luis = generateKeyPair();
    ASSERT_EQ(join(code, luis)->status, 200);
    EXPECT_GT(cambios(), before);
}

struct Change {
    std::string name;
    std::function<void(const KeyPair& guest)> act;
    int status;
    // Members expected in the reply, compared only when status is 200. The host is not counted:
    // after the guest and Bea join it is 2, and after the guest leaves it is 0.
    std::size_t clientes;
};

TEST_F(RoomWatchTest, AWatchAnswersAsSoonAsTheRoomChanges) {
    // Base64 can hold '+', '/' and '=', which do not survive unescaped in a query value.
    const auto guestKey = [](const KeyPair& guest) { return encodeQueryValue(toBase64(guest.publicKey)); };
    // The lambdas read code and adminToken when they are called, not when the table is built, so
    // they act on the room that the loop's SetUp has just made.
    const Change changes[] = {
        {"join", [this](const KeyPair&) { join(code, generateKeyPair(), "Bea"); }, 200, 2},
        {"leave", [&](const KeyPair& guest) { cerrar(code, "?pubkey=" + guestKey(guest)); }, 200, 0},
        {"expel",
         [&](const KeyPair& guest) { cerrar(code, "?admin_token=" + adminToken + "&pubkey=" + guestKey(guest)); },
         200, 0},
        {"close", [this](const KeyPair&) { cerrar(code, "?admin_token=" + adminToken); }, 404, 0},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Each row needs a fresh room: Bea from the first row would otherwise still be counted in
        // the later ones.
        SetUp();
        const KeyPair guest = generateKeyPair();
        ASSERT_EQ(join(code, guest)->status, 200);
        // Read after the guest has joined; an earlier value would already be stale and the watch
        // would answer before the change under test.
        const std::uint64_t now = cambios();
        auto waiting = watch(now);
        settle();
        change.act(guest);
        const httplib::Result reply = waiting.get();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, change.status) << reply->body;
        if (change.status == 200) {
            const Json room = Json::parse(reply->body);
            EXPECT_NE(room["cambios"], now);
            EXPECT_EQ(room["clientes"].size(), change.clientes);
            EXPECT_EQ(room["server_boot_id"], service->bootId());
        }
    }
}

// Codes may be typed in lower case; the watch wakes on a change all the same.
TEST_F(RoomWatchTest, AWatchWithTheCodeInLowerCaseWakesOnAChange) {
    // A code of digits alone reads the same in lower case and would prove nothing, so rooms are
    // made until one has a letter.
    while (std::ranges::none_of(code, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
        code = create(generateKeyPair())["codigo"];
    }
    std::string lower = code;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::uint64_t now = cambios();
    auto waiting = watch(now, lower);
    settle();
    ASSERT_EQ(join(code, generateKeyPair())->status, 200);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "it slept through the join";
    const httplib::Result reply = waiting.get();
    ASSERT_TRUE(reply);
    EXPECT_NE(Json::parse(reply->body)["cambios"], now);
}

TEST_F(RoomWatchTest, AStaleCounterAnswersAtOnceAndAQuietRoomAfterTheWait) {
    const std::uint64_t now = cambios();
    // The counter is at now, so now - 1 differs from it. With a 30 second wait and a 10 second
    // client timeout, only an immediate answer can arrive.
    const httplib::Result stale = watch(now - 1).get();
    ASSERT_TRUE(stale);
    EXPECT_EQ(Json::parse(stale->body)["cambios"], now);

    CoordinatorOptions options;
    options.quotas = testing::unlimitedQuotas();
    options.watches.wait = std::chrono::milliseconds(100);
    startService(std::move(options));
    // The earlier room went with the service that was just replaced, so the quiet watch needs a
    // new one.
    const Json created = create(host);
    code = created["codigo"];
    const httplib::Result quiet = watch(cambios()).get();
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->status, 200);
    EXPECT_EQ(Json::parse(quiet->body), okJson(state(code)));
}

TEST_F(RoomWatchTest, AWatchForAMissingRoomOrWithABadCounterIsAPlainRead) {
    const httplib::Result missing = client->Get("/estado/ZZZZ?esperar=1");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Empty, negative, followed by a letter, and too large for 64 bits: each must get the current
    // state with a 200, not an error.
    for (const char* query : {"?esperar=", "?esperar=-1", "?esperar=1x", "?esperar=99999999999999999999999"}) {
        const httplib::Result reply = client->Get(("/estado/" + code + query).c_str());
        ASSERT_TRUE(reply) << query;
        EXPECT_EQ(reply->status, 200) << query;
        EXPECT_EQ(Json::parse(reply->body)["cambios"], cambios()) << query;
    }
}

TEST_F(RoomWatchTest, StoppingTheServiceEndsTheWatchesItHolds) {
    auto waiting = watch(cambios());
    settle();
    service.reset();
    const httplib::Result reply = waiting.get();
    EXPECT_TRUE(!reply || reply->status == 503);
}

// A watch on a bare socket, so that the test can hang up while it waits.
class RawWatch {
public:
    // Sends the whole request and never reads the reply, so the connection stays open until the
    // destructor closes it.
    RawWatch(std::uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server);
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-API-Key: " + testing::kApiKey + "\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~RawWatch() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    RawWatch(const RawWatch&) = delete;
    RawWatch& operator=(const RawWatch&) = delete;

private:
    int fd_ = -1;
};

class RoomWatchShareTest : public RoomWatchTest {
protected:
    void SetUp() override {
        CoordinatorOptions options;
        options.quotas = testing::unlimitedQuotas();
        options.watches.wait = std::chrono::seconds(30);
        // With a share of one, a single waiting watch fills it; every connection here comes from
        // loopback and so counts as the same source.
        options.watches.maxWaitingPerSource = 1;
        startService(std::move(options));
        code = create(host)["codigo"];
    }
};

// One source holds at most its share of waiting watches; past it a watch is a plain read. A watch
// whose client hung up gives its place back without waiting out its time.
TEST_F(RoomWatchShareTest, ASourceHoldsItsShareAndAClosedWatchGivesItsPlaceBack) {
    const std::uint64_t now = cambios();
    auto first = std::make_unique<RawWatch>(service->httpPort(), "/estado/" + code + "?esperar=" + std::to_string(now));
    settle();
    const httplib::Result overShare = watch(now).get();
    ASSERT_TRUE(overShare);
    EXPECT_EQ(Json::parse(overShare->body)["cambios"], now) << "answered at once, unchanged";

    first.reset();
    // A reply within 200 ms means the place is still taken; silence means this watch got it. A
    // hundred attempts of at most about 250 ms take some 25 seconds, less than the 30 second wait,
    // so the place cannot have come back by expiring.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto waiting = watch(now);
        if (waiting.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready) {
            settle();  // the hang-up is not noticed yet
            continue;
        }
        ASSERT_EQ(join(code, generateKeyPair())->status, 200);
        const httplib::Result changed = waiting.get();
        ASSERT_TRUE(changed);
        EXPECT_NE(Json::parse(changed->body)["cambios"], now);
        return;
    }
    ADD_FAILURE() << "the closed watch kept its place";
}

// The watches alone, behind a bare server, with a room that the test moves by hand: registering looks
// only at the counter, and one change is read once and the one answer goes to all its waiters.
TEST(RoomWatchesAlone, RegisteringReadsOnlyTheCounterAndAChangeIsReadOnceForAllWaiters) {
    // Declared before the watches and the server, whose callbacks hold references to these
    // counters, so they are destroyed last. They are atomic because the callbacks run while the
    // test thread reads them.
    std::atomic<std::uint64_t> counter = 1;
    std::atomic<int> counterLooks = 0;
    std::atomic<int> reads = 0;
    RoomWatches watches(
        [&](std::string_view) {
            ++reads;
            // One copy serves both the number and the body, so the two agree even if the counter
            // moves meanwhile.
            const std::uint64_t now = counter;
            return RoomWatches::Reading{now, std::make_shared<const http::Response>(
                                                  http::Response{200, "text/plain", "estado " + std::to_string(now), {}})};
        },
        [&](std::string_view) -> std::optional<std::uint64_t> {
            ++counterLooks;
            return counter.load();
        },
        RoomWatches::Options{.wait = std::chrono::seconds(30)});
    http::ServerOptions options;
    options.handler = [&](const http::Request& request, http::Responder responder) {
        // Names 1, the value the counter starts with, so every request waits.
        watches.watch("ABCD", 1, request.peerAddress, std::move(responder));
    };
    auto server = http::Server::start(std::move(options));
    ASSERT_TRUE(server) << server.error();

    constexpr int kWaiters = 40;
    std::vector<std::future<httplib::Result>> waiting;
    for (int i = 0; i < kWaiters; ++i) {
        waiting.push_back(std::async(std::launch::async, [port = (*server)->port()] {
            httplib::Client watcher("127.0.0.1", port);
            watcher.set_read_timeout(std::chrono::seconds(10));
            return watcher.Get("/");
        }));
    }
    // Each registration looks at the counter, so 40 looks mean that all the requests have arrived
    // before it moves.
    while (counterLooks < kWaiters) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(reads, 0) << "no room state is built to register a watch";

    // Must move before roomChanged, or the reading could still see 1 and the waiters would not get
    // "estado 2".
    counter = 2;
    watches.roomChanged("ABCD");
    for (auto& reply : waiting) {
        const httplib::Result result = reply.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->body, "estado 2");
    }
    EXPECT_EQ(reads, 1) << "one reading for every waiter of the room";
}

}  // namespace
}  // namespace quintarel::coordinator
