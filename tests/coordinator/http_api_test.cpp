#include "service_support.h"

#include "coordinator/http_api.h"
#include "support/log_capture.h"

#include <set>
#include <thread>

namespace quintarel::coordinator {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class HttpApiTest : public testing::ServiceFixture {
protected:
    ::quintarel::testing::LogCapture logs;
    KeyPair host = generateKeyPair();
};

TEST_F(HttpApiTest, CreateJoinAndStateCarryWhatTheSessionClientReads) {
    const Json created = create(host);
    const std::string code = created["codigo"];
    EXPECT_EQ(code.size(), 4u);
    EXPECT_EQ(created["virtual_ip"], "10.99.0.1");
    EXPECT_TRUE(created["admin_token"].is_string());
    EXPECT_TRUE(created["udp_token"].is_string());

    const KeyPair luis = generateKeyPair();
    const Json joined = okJson(join(code, luis));
    EXPECT_EQ(joined["virtual_ip"], "10.99.0.2");
    EXPECT_EQ(joined["host"]["pubkey"], toBase64(host.publicKey));
    EXPECT_EQ(joined["host"]["nombre"], "Ana");
    EXPECT_EQ(joined["host"]["virtual_ip"], "10.99.0.1");
    EXPECT_TRUE(joined["udp_token"].is_string());
    EXPECT_NE(joined["udp_token"], created["udp_token"]);

    const auto reply = state(code);
    const Json room = okJson(reply);
    EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(room["server_boot_id"], service->bootId());
    EXPECT_EQ(room["host"]["pubkey"], toBase64(host.publicKey));
    EXPECT_EQ(room["host"]["endpoint_local"], "192.168.1.10:51820");
    EXPECT_EQ(room["host"]["public_ip"], "203.0.113.7");
    ASSERT_EQ(room["clientes"].size(), 1u);
    EXPECT_EQ(room["clientes"][0]["pubkey"], toBase64(luis.publicKey));
    EXPECT_EQ(room["clientes"][0]["nombre"], "Luis");
    EXPECT_EQ(room["clientes"][0]["virtual_ip"], "10.99.0.2");
    // The same run keeps its boot id.
    EXPECT_EQ(okJson(state(code))["server_boot_id"], service->bootId());

    EXPECT_FALSE(logs.contains(created["admin_token"].get<std::string>()));
    EXPECT_FALSE(logs.contains(created["udp_token"].get<std::string>()));
    EXPECT_FALSE(logs.contains(joined["udp_token"].get<std::string>()));
    for (const Json* answer : {&created, &joined, &room}) {
        EXPECT_FALSE(answer->contains("relay")) << "no relay of its own: clients use the API's address";
    }
}

TEST_F(HttpApiTest, TheStateOffersDirectPathsAndListsLocalAddressesOfMembersTakingThem) {
    const std::string code = create(host)["codigo"];
    const KeyPair luis = generateKeyPair();
    nlohmann::json record = nlohmann::json::parse(recordFor(luis, "Luis"));
    record["direct"] = true;
    record["local_addresses"] = {"192.168.1.10:51820", "[2001:db8::5]:51820"};
    okJson(client->Post(("/unirse/" + code).c_str(), record.dump(), "application/json"));
    record["pubkey"] = toBase64(generateKeyPair().publicKey);
    record["local_addresses"] = {"127.0.0.1:51820"};
    const auto refused = client->Post(("/unirse/" + code).c_str(), record.dump(), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);

    const Json room = okJson(state(code));
    EXPECT_EQ(room["direct"], true);
    EXPECT_FALSE(room["host"].contains("direct"));
    EXPECT_FALSE(room["host"].contains("local_addresses")) << "a member that did not ask shows what it did before";
    ASSERT_EQ(room["clientes"].size(), 1u);
    EXPECT_EQ(room["clientes"][0]["direct"], true);
    EXPECT_EQ(room["clientes"][0]["local_addresses"], Json::array({"192.168.1.10:51820", "[2001:db8::5]:51820"}));
}

TEST_F(HttpApiTest, ARoomPlacedOnARelayOfItsOwnNamesItInEveryReply) {
    CoordinatorOptions options;
    options.quotas = testing::unlimitedQuotas();
    options.relayAddress = testing::endpoint("198.51.100.7", 51820);
    startService(std::move(options));
    const Json created = create(host);
    const std::string code = created["codigo"];
    const Json joined = okJson(join(code, generateKeyPair()));
    for (const Json& reply : {created, joined, okJson(state(code))}) {
        EXPECT_EQ(reply["relay"], "198.51.100.7:51820");
    }
}

// Every guest with the longest texts a record may carry, each character one that JSON escapes: the
// room state of a full room stays within the size the operator's guide gives (300 KiB).
TEST_F(HttpApiTest, ARoomTakes253GuestsAndThenSaysItIsFull) {
    const std::string code = create(host)["codigo"];
    const std::string widest(128, '\\');
    const auto widestRecord = [&](const KeyPair& keys) {
        return nlohmann::ordered_json{{"pubkey", toBase64(keys.publicKey)},
                                      {"nombre", widest},
                                      {"endpoint", widest},
                                      {"endpoint_local", widest},
                                      {"public_ip", widest}}
            .dump();
    };
    for (int i = 0; i < 253; ++i) {
        const auto reply =
            client->Post(("/unirse/" + code).c_str(), widestRecord(generateKeyPair()), "application/json");
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << i << ": " << reply->body;
    }
    const auto full = join(code, generateKeyPair(), "uno más");
    ASSERT_TRUE(full);
    EXPECT_NE(full->status, 200);
    EXPECT_NE(full->body.find("Sala llena"), std::string::npos) << full->body;
    const auto reply = state(code);
    const Json room = okJson(reply);
    EXPECT_EQ(room["clientes"].size(), 253u);
    EXPECT_EQ(room["clientes"][252]["virtual_ip"], "10.99.0.254");
    EXPECT_LE(reply->body.size(), 300u * 1024);
}

TEST_F(HttpApiTest, LeavingWithAKeyThatHasPlusAndSlashRemovesThatMember) {
    const std::string code = create(host)["codigo"];
    KeyPair guest;
    do {
        guest = generateKeyPair();
    } while (toBase64(guest.publicKey).find_first_of("+/") == std::string::npos);
    okJson(join(code, guest));
    const auto left = cerrar(code, "?pubkey=" + encodeQueryValue(toBase64(guest.publicKey)));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, 200) << left->body;
    EXPECT_TRUE(okJson(state(code))["clientes"].empty());
}

TEST_F(HttpApiTest, TheHostLeavingClosesTheRoomForEverybody) {
    const std::string code = create(host)["codigo"];
    const KeyPair luis = generateKeyPair();
    okJson(join(code, luis));
    const auto left = cerrar(code, "?pubkey=" + encodeQueryValue(toBase64(host.publicKey)));
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, 200);
    EXPECT_EQ(state(code)->status, 404);
    EXPECT_EQ(join(code, generateKeyPair())->status, 404);
    EXPECT_EQ(cerrar(code, "?pubkey=" + encodeQueryValue(toBase64(luis.publicKey)))->status, 404);
}

TEST_F(HttpApiTest, ExpelAndCloseWorkOnlyWithTheRoomsAdminToken) {
    const Json created = create(host);
    const std::string code = created["codigo"];
    const std::string admin = created["admin_token"];
    const std::string otherAdmin = create(generateKeyPair())["admin_token"];
    const KeyPair luis = generateKeyPair();
    okJson(join(code, luis));
    const std::string luisKey = "&pubkey=" + encodeQueryValue(toBase64(luis.publicKey));

    for (const std::string& wrong : {std::string(), otherAdmin, created["udp_token"].get<std::string>()}) {
        const auto refused = cerrar(code, "?admin_token=" + wrong + luisKey);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(cerrar(code, "?admin_token=" + wrong)->status, 403);
    }
    EXPECT_EQ(okJson(state(code))["clientes"].size(), 1u);

    const auto expelled = cerrar(code, "?admin_token=" + admin + luisKey);
    ASSERT_TRUE(expelled);
    EXPECT_EQ(expelled->status, 200);
    EXPECT_TRUE(okJson(state(code))["clientes"].empty());
    EXPECT_EQ(cerrar(code, "?admin_token=" + admin + luisKey)->status, 404);

    EXPECT_EQ(cerrar(code, "?admin_token=" + admin)->status, 200);
    EXPECT_EQ(state(code)->status, 404);
    EXPECT_EQ(cerrar(code, "?admin_token=" + admin)->status, 404);
}

TEST_F(HttpApiTest, ARoomIsGoneEightHoursAfterItWasCreated) {
    const std::string code = create(host)["codigo"];
    // Read as its members' clients read it, or it would close as abandoned long before.
    for (int i = 0; i < 239; ++i) {
        clock.advance(2min);
        ASSERT_EQ(state(code)->status, 200);
    }
    clock.advance(2min - 1s);
    EXPECT_EQ(state(code)->status, 200);
    clock.advance(1s);
    const auto gone = state(code);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, "Sala no encontrada");
}

TEST_F(HttpApiTest, EveryPathButThePublicIpNeedsTheApiKey) {
    const std::string code = create(host)["codigo"];
    httplib::Client anonymous("127.0.0.1", service->httpPort());
    for (const auto& headers : {httplib::Headers{}, httplib::Headers{{"X-API-Key", "otra"}},
                                httplib::Headers{{"X-API-Key", std::string(testing::kApiKey) + "x"}}}) {
        EXPECT_EQ(anonymous.Post("/crear", headers, recordFor(host, "Ana"), "application/json")->status, 401);
        EXPECT_EQ(anonymous
                      .Post(("/unirse/" + code).c_str(), headers, recordFor(generateKeyPair(), "x"), "application/json")
                      ->status,
                  401);
        EXPECT_EQ(anonymous.Get(("/estado/" + code).c_str(), headers)->status, 401);
        EXPECT_EQ(anonymous.Delete(("/cerrar/" + code + "?pubkey=x").c_str(), headers)->status, 401);
        EXPECT_EQ(anonymous.Get("/desconocida", headers)->status, 401);
    }
    EXPECT_TRUE(okJson(state(code))["clientes"].empty());
    EXPECT_EQ(okJson(state(code))["host"]["pubkey"], toBase64(host.publicKey));

    const auto ip = anonymous.Get("/ip");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->status, 200);
    EXPECT_EQ(ip->body, "127.0.0.1");
}

TEST_F(HttpApiTest, BadRequestsGetAClearRefusalAndChangeNothing) {
    const Json created = create(host);
    const std::string code = created["codigo"];
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
        const char* text;
    };
    const std::string huge(kMaxBodyBytes + 1, ' ');
    const Case cases[] = {
        {"create, not JSON", [&] { return client->Post("/crear", "{roto", "application/json"); }, 400, "JSON"},
        {"create, no body", [&] { return client->Post("/crear", "", "application/json"); }, 400, "JSON"},
        {"create, no key", [&] { return client->Post("/crear", R"({"nombre":"x"})", "application/json"); }, 400,
         "pubkey"},
        {"create, huge body", [&] { return client->Post("/crear", huge, "application/json"); }, 413, "grande"},
        {"join, not JSON", [&] { return client->Post(("/unirse/" + code).c_str(), "[]", "application/json"); }, 400,
         "JSON"},
        {"join, unknown code",
         [&] { return client->Post("/unirse/ZZZ9", recordFor(generateKeyPair(), "x"), "application/json"); }, 404,
         "Sala no encontrada"},
        {"join, malformed code",
         [&] { return client->Post("/unirse/AB%21", recordFor(generateKeyPair(), "x"), "application/json"); }, 404,
         "Sala no encontrada"},
        {"state, unknown code", [&] { return client->Get("/estado/QQQQ"); }, 404, "Sala no encontrada"},
        {"leave, no query", [&] { return client->Delete(("/cerrar/" + code).c_str()); }, 400, "admin_token"},
        {"leave, unknown member", [&] { return client->Delete(("/cerrar/" + code + "?pubkey=abc").c_str()); }, 404,
         "Miembro"},
        {"unknown path", [&] { return client->Get("/salas"); }, 404, "Ruta no encontrada"},
        {"wrong method", [&] { return client->Get("/crear"); }, 404, "Ruta no encontrada"},
    };
    for (const Case& c : cases) {
        const auto reply = c.send();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_NE(reply->body.find(c.text), std::string::npos) << c.what << ": " << reply->body;
    }
    const Json room = okJson(state(code));
    EXPECT_TRUE(room["clientes"].empty());
    EXPECT_EQ(room["host"]["pubkey"], toBase64(host.publicKey));
}

TEST_F(HttpApiTest, EachRunHasItsOwnBootId) {
    CoordinatorOptions options;
    options.http = testing::endpoint("127.0.0.1", 0);
    options.relay = testing::endpoint("127.0.0.1", 0);
    options.apiKey = testing::kApiKey;
    auto other = Coordinator::start(std::move(options));
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)->bootId().size(), 32u);
    EXPECT_NE((*other)->bootId(), service->bootId());
}

TEST_F(HttpApiTest, ConcurrentJoinsGetDistinctAddresses) {
    const std::string code = create(host)["codigo"];
    constexpr int kThreads = 6;
    constexpr int kJoinsPerThread = 8;
    std::vector<std::vector<std::string>> addresses(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                httplib::Client own("127.0.0.1", service->httpPort());
                own.set_default_headers({{"X-API-Key", testing::kApiKey}});
                for (int i = 0; i < kJoinsPerThread; ++i) {
                    auto reply =
                        own.Post(("/unirse/" + code).c_str(), recordFor(generateKeyPair(), "x"), "application/json");
                    if (reply && reply->status == 200) {
                        addresses[static_cast<std::size_t>(t)].push_back(
                            Json::parse(reply->body)["virtual_ip"].get<std::string>());
                    }
                    own.Get(("/estado/" + code).c_str());
                }
            });
        }
    }
    std::set<std::string> distinct;
    for (const auto& list : addresses) {
        distinct.insert(list.begin(), list.end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kJoinsPerThread));
    EXPECT_EQ(okJson(state(code))["clientes"].size(), static_cast<std::size_t>(kThreads * kJoinsPerThread));
}

TEST_F(HttpApiTest, PerSourceQuotasAnswer429UntilTheyRefill) {
    CoordinatorOptions options;
    options.quotas.roomCreations = {1min, 2};
    options.quotas.joins = {1min, 2};
    options.quotas.failedLookups = {1min, 2};
    startService(std::move(options));

    const std::string code = create(host)["codigo"];
    create(generateKeyPair());
    const auto creations = client->Post("/crear", recordFor(generateKeyPair(), "x"), "application/json");
    ASSERT_TRUE(creations);
    EXPECT_EQ(creations->status, 429);
    EXPECT_NE(creations->body.find("Demasiadas salas"), std::string::npos) << creations->body;
    EXPECT_EQ(creations->get_header_value("Retry-After"), "60");
    EXPECT_EQ(creations->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    okJson(join(code, generateKeyPair()));
    okJson(join(code, generateKeyPair()));
    const auto joins = join(code, generateKeyPair());
    EXPECT_EQ(joins->status, 429);
    EXPECT_NE(joins->body.find("Demasiados intentos de unirse"), std::string::npos) << joins->body;

    EXPECT_EQ(state("ZZZ1")->status, 404);
    EXPECT_EQ(cerrar("ZZZ2", "?pubkey=x")->status, 404);
    const auto lookups = state(code);
    EXPECT_EQ(lookups->status, 429) << "once a source used up its failed look-ups, even a real code is refused";
    EXPECT_NE(lookups->body.find("códigos de sala"), std::string::npos) << lookups->body;

    clock.advance(1min);
    okJson(state(code));
    okJson(join(code, generateKeyPair()));
    create(generateKeyPair());
    EXPECT_EQ(okJson(state(code))["clientes"].size(), 3u);
}

// A connection to the API that sends `head` and then waits, as a slow or stalled client does.
class StalledClient {
public:
    StalledClient(std::uint16_t port, const std::string& head) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Only a bound on a broken test: the server cuts the connection within a fraction of this.
        timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
        }
    }
    ~StalledClient() { ::close(fd_); }
    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

    // What the server sent before closing; nullopt when it kept the connection open.
    std::optional<std::string> readUntilClosed() const {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno == ECONNRESET) {
                return text;
            } else {
                return std::nullopt;
            }
        }
    }

private:
    int fd_ = -1;
};

TEST_F(HttpApiTest, SlowAndOversizedClientsDoNotStopTheApi) {
    CoordinatorOptions options;
    options.quotas = testing::unlimitedQuotas();
    options.httpLimits.requestDeadline = 300ms;
    startService(std::move(options));
    const std::string code = create(host)["codigo"];

    std::vector<std::unique_ptr<StalledClient>> slow;
    for (int i = 0; i < 30; ++i) {
        slow.push_back(std::make_unique<StalledClient>(
            service->httpPort(), i % 2 == 0 ? "GET /estado/" + code + " HTTP/1.1\r\nHost: x\r\nX-API-K"
                                            : "POST /crear HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"pub"));
    }
    std::string flood = "GET /estado/" + code + " HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 3000; ++i) {
        flood += "X-Relleno-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    }
    StalledClient flooding(service->httpPort(), flood + "\r\n");
    const auto floodReply = flooding.readUntilClosed();
    ASSERT_TRUE(floodReply);
    EXPECT_TRUE(floodReply->starts_with("HTTP/1.1 431")) << *floodReply;

    okJson(state(code));
    okJson(join(code, generateKeyPair()));
    for (const auto& stalled : slow) {
        EXPECT_EQ(stalled->readUntilClosed(), "") << "cut at the request deadline without a reply";
    }
    EXPECT_EQ(okJson(state(code))["clientes"].size(), 1u);
}

TEST(CoordinatorStart, RefusesAMissingApiKeyAndAPortInUse) {
    CoordinatorOptions noKey;
    noKey.http = testing::endpoint("127.0.0.1", 0);
    noKey.relay = testing::endpoint("127.0.0.1", 0);
    EXPECT_FALSE(Coordinator::start(noKey));

    CoordinatorOptions first = noKey;
    first.apiKey = "k";
    auto running = Coordinator::start(first);
    ASSERT_TRUE(running) << running.error();
    CoordinatorOptions sameHttp = first;
    sameHttp.http.port = (*running)->httpPort();
    EXPECT_FALSE(Coordinator::start(sameHttp));
    CoordinatorOptions sameRelay = first;
    sameRelay.relay.port = (*running)->relayPort();
    EXPECT_FALSE(Coordinator::start(sameRelay));
}

}  // namespace
}  // namespace quintarel::coordinator
