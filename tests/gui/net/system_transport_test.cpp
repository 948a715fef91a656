// The system's HTTP client (libcurl on Linux, WinHTTP on Windows) against the project's own loopback
// server, so that the same cases hold on both systems.
#include "common/http/server.h"
#include "gui/net/system_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui {
namespace {

// A loopback server that records every request and answers it at once, or keeps it unanswered while
// `hold` is set, so that a client waits as long as the case needs.
class RecordingServer {
public:
    RecordingServer() {
        http::ServerOptions options;
        options.threads = 2;
        options.handler = [this](const http::Request& request, http::Responder responder) {
            std::unique_lock lock(mu_);
            seen_.push_back(request);
            arrived_.notify_all();
            if (hold_) {
                held_.push_back(std::move(responder));
                return;
            }
            http::Response response{.status = 201, .contentType = "text/plain", .body = "echo:" + request.body,
                                    .headers = {{"X-Reply", "yes"}}};
            if (request.path == "/large") {
                response.body.assign(kMaxAnswerBody + 1, 'x');
            } else if (request.path == "/largest") {
                response.body.assign(kMaxAnswerBody, 'x');
            }
            lock.unlock();
            responder.send(std::move(response));
        };
        auto started = http::Server::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        server_ = std::move(*started);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

    void hold() {
        std::lock_guard lock(mu_);
        hold_ = true;
    }

    void waitForRequests(std::size_t count) {
        std::unique_lock lock(mu_);
        arrived_.wait(lock, [&] { return seen_.size() >= count; });
    }

    std::vector<http::Request> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<http::Request> seen_;
    std::vector<http::Responder> held_;
    bool hold_ = false;
    std::unique_ptr<http::Server> server_;
};

HttpRequest make(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    return request;
}

TEST(SystemTransport, MethodsBodiesAndHeadersGoBothWays) {
    RecordingServer server;
    auto transport = makeSystemTransport(std::chrono::seconds(30), false);
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string seenBody;
    };
    const Case cases[] = {
        {"GET", std::nullopt, ""},
        {"POST", std::string(R"({"nombre":"Ana"})"), R"({"nombre":"Ana"})"},
        {"POST", std::nullopt, ""},
        {"DELETE", std::nullopt, ""},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        HttpRequest request = make(c.method, server.base() + "/room/Q7K2?pubkey=a%2Bb", c.body);
        request.headers.set("X-API-Key", "the-key");
        request.headers.set("Content-Type", "application/json");
        auto answer = transport->send(request);
        ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error();
        EXPECT_EQ(answer->status, 201) << c.method;
        EXPECT_EQ(answer->body, "echo:" + c.seenBody) << c.method;
        EXPECT_EQ(answer->headers.get("x-reply"), "yes") << c.method;

        auto seen = server.seen();
        ASSERT_EQ(seen.size(), ++count);
        EXPECT_EQ(seen.back().method, c.method);
        EXPECT_EQ(seen.back().path, "/room/Q7K2");
        EXPECT_EQ(seen.back().query, "pubkey=a%2Bb");
        EXPECT_EQ(seen.back().header("X-API-Key"), "the-key");
        EXPECT_EQ(seen.back().body, c.seenBody);
    }
}

TEST(SystemTransport, AnAnswerLargerThanTheLimitIsAnError) {
    RecordingServer server;
    auto transport = makeSystemTransport(std::chrono::seconds(30), false);
    auto largest = transport->send(make("GET", server.base() + "/largest"));
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->body.size(), kMaxAnswerBody);
    auto large = transport->send(make("GET", server.base() + "/large?token=secret"));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error(), "Get \"" + server.base() + "/large\": " + answerTooLarge());
}

TEST(SystemTransport, RefusedConnectionNamesTheRequestWithoutItsQuery) {
    std::string base;
    {
        RecordingServer gone;
        base = gone.base();
    }
    auto transport = makeSystemTransport(std::chrono::seconds(30), false);
    auto answer = transport->send(make("GET", base + "/estado/Q7K2?admin_token=secret"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Get \"" + base + "/estado/Q7K2\": ")) << answer.error();
    EXPECT_EQ(answer.error().find("secret"), std::string::npos) << answer.error();
}

TEST(SystemTransport, InvalidFieldsAreRefusedBeforeAnythingIsSent) {
    RecordingServer server;
    auto transport = makeSystemTransport(std::chrono::seconds(30), false);
    HttpRequest badValue = make("GET", server.base() + "/x");
    badValue.headers.set("X-Note", "a\r\nX-Injected: 1");
    HttpRequest badMethod = make("GE T", server.base() + "/x");
    auto value = transport->send(badValue);
    auto method = transport->send(badMethod);
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().find("invalid header field value for \"X-Note\""), std::string::npos) << value.error();
    ASSERT_FALSE(method.has_value());
    EXPECT_NE(method.error().find("invalid method"), std::string::npos) << method.error();
    EXPECT_TRUE(server.seen().empty());
}

TEST(SystemTransport, AStopAbandonsAWaitingRequest) {
    RecordingServer server;
    server.hold();
    auto transport = makeSystemTransport(std::nullopt, false);
    std::stop_source stop;
    HttpRequest request = make("GET", server.base() + "/slow");
    request.cancel = stop.get_token();
    std::optional<Result<HttpResponse>> answer;
    std::thread caller([&] { answer = transport->send(request); });
    server.waitForRequests(1);
    stop.request_stop();
    caller.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "Get \"" + server.base() + "/slow\": request canceled");
}

TEST(SystemTransport, TheTimeLimitEndsAWaitingRequest) {
    RecordingServer server;
    server.hold();
    auto transport = makeSystemTransport(std::chrono::milliseconds(300), false);
    auto answer = transport->send(make("POST", server.base() + "/slow", "{}"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Post \"" + server.base() + "/slow\": Client.Timeout exceeded"))
        << answer.error();
}

TEST(SystemTransport, ConcurrentCallsFromSeveralThreadsEachGetTheirAnswer) {
    RecordingServer server;
    auto transport = makeSystemTransport(std::chrono::seconds(30), false);
    constexpr int kThreads = 6;
    constexpr int kEach = 5;
    std::vector<std::string> failures(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    const std::string body = std::to_string(t) + "-" + std::to_string(i);
                    auto answer = transport->send(make("POST", server.base() + "/c", body));
                    if (!answer || answer->body != "echo:" + body) {
                        failures[static_cast<std::size_t>(t)] = answer ? answer->body : answer.error();
                    }
                }
            });
        }
    }
    for (const auto& failure : failures) {
        EXPECT_EQ(failure, "");
    }
    EXPECT_EQ(server.seen().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quintarel::gui
