#include "gui/net/curl_transport.h"
#include "gui/net/http_clients.h"
#include "gui/net/versioned_transport.h"
#include "tests/gui/net/loopback_server.h"
#include "tests/gui/net/proxy_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

using testing::LoopbackServer;
using testing::ProxyEnvironment;

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    return request;
}

TEST(SharedHttpClient, SetsBothHeadersReplacingEarlierValues) {
    LoopbackServer server;
    std::mutex mu;
    httplib::Headers seen;
    server.http.Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seen = req.headers;
        res.set_content("ok", "text/plain");
    });
    server.start();

    auto client = makeSharedHttpClient("the-api-key");
    HttpRequest request = get(server.base() + "/h");
    request.headers.add("x-api-key", "stale");
    request.headers.add("X-API-KEY", "staler");
    request.headers.add("x-client-version", "0.9");
    request.headers.add("Accept", "text/plain");
    auto answer = client->send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(answer->headers.get("content-type"), "text/plain");

    std::lock_guard lock(mu);
    EXPECT_EQ(seen.count("X-API-Key"), 1u);
    EXPECT_EQ(seen.find("X-API-Key")->second, "the-api-key");
    EXPECT_EQ(seen.count("X-Client-Version"), 1u);
    EXPECT_EQ(seen.find("X-Client-Version")->second, "1.0.0");
    EXPECT_EQ(seen.find("Accept")->second, "text/plain");
}

TEST(VersionedTransport, AnswerOfWrappedComesBackUnchanged) {
    class Recorder final : public HttpTransport {
    public:
        Result<HttpResponse> send(const HttpRequest& request) override {
            last = request;
            HttpResponse response;
            response.status = 418;
            response.body = "teapot";
            return response;
        }
        HttpRequest last;
    };
    auto recorder = std::make_shared<Recorder>();
    versionedTransport transport(recorder, "k");
    HttpRequest request = get("http://example.invalid/x");
    request.headers.set("X-Api-Key", "old");
    request.body = "b";
    auto answer = transport.send(request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 418);
    EXPECT_EQ(answer->body, "teapot");
    EXPECT_EQ(transport.wrapped, recorder);
    EXPECT_EQ(recorder->last.headers.fields(),
              (std::vector<std::pair<std::string, std::string>>{{"X-Client-Version", "1.0.0"}, {"X-API-Key", "k"}}));
    EXPECT_EQ(recorder->last.body, "b");
}

TEST(SharedHttpClient, StatusAndBodyOfEveryAnswerComeBack) {
    LoopbackServer server;
    server.http.Delete("/cerrar/AB12", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 404;
        res.set_content("sala " + req.get_param_value("pubkey"), "text/plain");
    });
    server.start();
    auto client = makeSharedHttpClient("k");
    HttpRequest request;
    request.method = "DELETE";
    request.url = server.base() + "/cerrar/AB12?pubkey=a%2Bb%2Fc%3D";
    auto answer = client->send(request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "sala a+b/c=");
}

TEST(SharedHttpClient, PostBodiesCarryOnlyTheirOwnContentType) {
    LoopbackServer server;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;  // content type (or "-"), body
    server.http.Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seen.emplace_back(req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-", req.body);
        res.status = 200;
    });
    server.start();
    auto client = makeSharedHttpClient("k");

    HttpRequest empty;
    empty.method = "POST";
    empty.url = server.base() + "/p";
    ASSERT_TRUE(client->send(empty).has_value());

    HttpRequest json = empty;
    json.body = std::string(5000, 'x');
    json.headers.set("Content-Type", "application/json");
    ASSERT_TRUE(client->send(json).has_value());

    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"-", ""}));
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"application/json", std::string(5000, 'x')}));
}

TEST(SharedHttpClient, TimeLimitCoversTheWholeExchange) {
    LoopbackServer server;
    std::mutex mu;
    std::condition_variable released;
    bool release = false;
    server.http.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mu);
        released.wait(lock, [&] { return release; });
        res.set_content("late", "text/plain");
    });
    server.start();

    auto client = makeSharedHttpClient("k", std::chrono::milliseconds(150));
    auto answer = client->send(get(server.base() + "/slow?admin_token=secret"));
    {
        std::lock_guard lock(mu);
        release = true;
    }
    released.notify_all();
    ASSERT_FALSE(answer.has_value());
    const std::string& error = answer.error();
    EXPECT_TRUE(error.starts_with("Get \"" + server.base() + "/slow\": ")) << error;
    EXPECT_NE(error.find("Timeout exceeded"), std::string::npos) << error;
    EXPECT_NE(error.find("150ms"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
}

TEST(SharedHttpClient, RefusedConnectionIsAnErrorNamingTheRequest) {
    const int port = testing::unusedLoopbackPort();
    auto client = makeSharedHttpClient("k");
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/up?x=1";
    auto answer = client->send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/up\": "))
        << answer.error();
    EXPECT_NE(answer.error().find("connection refused"), std::string::npos) << answer.error();
}

TEST(SharedHttpClient, HeaderValuesCannotInjectFields) {
    LoopbackServer server;
    std::atomic<int> requests = 0;
    server.http.Get("/x", [&](const httplib::Request&, httplib::Response&) { ++requests; });
    server.start();
    auto client = makeSharedHttpClient("k");
    HttpRequest request = get(server.base() + "/x");
    request.headers.set("X-Quintarel-Token", "tok\r\nX-Evil: 1");
    auto answer = client->send(request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("invalid header field value for \"X-Quintarel-Token\""), std::string::npos);
    EXPECT_EQ(answer.error().find("tok"), std::string::npos);
    EXPECT_EQ(requests, 0);

    auto badKey = makeSharedHttpClient("key\nX-Evil: 1");
    EXPECT_FALSE(badKey->send(get(server.base() + "/x")).has_value());
    EXPECT_EQ(requests, 0);
}

TEST(SharedHttpClient, OnlyHttpAndHttpsAreSpoken) {
    auto client = makeSharedHttpClient("k");
    EXPECT_FALSE(client->send(get("file:///etc/hostname")).has_value());
    EXPECT_FALSE(client->send(get("not a url")).has_value());
}

TEST(HttpClients, SharedClientIgnoresTheEnvironmentProxyPublicIpClientUsesIt) {
    LoopbackServer proxy;
    std::atomic<int> proxied = 0;
    proxy.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++proxied;
        res.set_content("203.0.113.5", "text/plain");
    });
    proxy.start();
    LoopbackServer origin;
    httplib::Headers seen;
    std::mutex mu;
    origin.http.Get("/ip", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seen = req.headers;
        res.set_content("198.51.100.1\n", "text/plain");
    });
    origin.start();

    ProxyEnvironment environment;
    environment.set("http_proxy", proxy.base());
    environment.set("all_proxy", proxy.base());

    auto shared = makeSharedHttpClient("k");
    auto direct = shared->send(get(origin.base() + "/ip"));
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(direct->body, "198.51.100.1\n");
    EXPECT_EQ(proxied, 0);

    auto publicIp = makePublicIpClient()->send(get(origin.base() + "/ip"));
    ASSERT_TRUE(publicIp.has_value()) << publicIp.error();
    EXPECT_EQ(publicIp->body, "203.0.113.5");
    EXPECT_EQ(proxied, 1);
}

TEST(HttpClients, PublicIpClientCarriesNeitherHeader) {
    LoopbackServer origin;
    httplib::Headers seen;
    std::mutex mu;
    origin.http.Get("/ip", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        seen = req.headers;
        res.set_content("198.51.100.1", "text/plain");
    });
    origin.start();
    ProxyEnvironment environment;
    auto answer = makePublicIpClient()->send(get(origin.base() + "/ip"));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.count("X-API-Key"), 0u);
    EXPECT_EQ(seen.count("X-Client-Version"), 0u);
}

TEST(SharedHttpClient, ConcurrentRequestsAllCarryBothHeaders) {
    LoopbackServer server;
    server.http.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str() + ":" + req.get_header_value("X-API-Key") + ":" +
                            req.get_header_value("X-Client-Version"),
                        "text/plain");
    });
    server.start();
    auto client = makeSharedHttpClient("shared-key");
    constexpr int kThreads = 6;
    constexpr int kRequests = 15;
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const std::string n = std::to_string(t * kRequests + i);
                auto answer = client->send(get(server.base() + "/n/" + n));
                if (answer && answer->status == 200 && answer->body == n + ":shared-key:1.0.0") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, kThreads * kRequests);
}

}  // namespace
}  // namespace quintarel::gui
