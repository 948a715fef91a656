// The HTTP server layer over loopback: what a handler sees, answers given later, and the limits that
// keep one client from holding the server.
#include "common/http/server.h"
#include "common/platform/socket_owner.h"
#include "common/platform/tcp_socket.h"
#include "tests/common/loopback_connection.h"
#include "tests/common/platform/test_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace quintarel::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackConnection;
using testing::ReadEnd;
using testing::receiveSome;

// A raw client socket, so that a test can send half a request or hold a connection idle.
class RawClient {
public:
    // `receiveBuffer`: a small one makes a client that reads nothing hold the server's answer back.
    explicit RawClient(std::uint16_t port, const char* source = "127.0.0.1", int receiveBuffer = 0)
        : socket_(testing::connectClient(port, source, receiveBuffer)) {}
    ~RawClient() { closeSocket(socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    SocketHandle socket() const { return socket_; }

    void send(std::string_view bytes) const { testing::sendBytes(socket_, bytes); }

    // Everything until the server closes; `closed` tells whether it did (rather than the guard expiring).
    std::string readToEnd(bool* closed = nullptr) const {
        std::string text;
        char buffer[4096];
        for (;;) {
            const testing::Received got = receiveSome(socket_, buffer);
            if (got.end == ReadEnd::Data) {
                text.append(buffer, got.bytes);
                continue;
            }
            if (closed != nullptr) {
                *closed = got.end == ReadEnd::Closed || got.end == ReadEnd::Reset;
            }
            return text;
        }
    }

private:
    SocketHandle socket_;
};

int statusOf(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 ") ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string get(std::uint16_t port, const std::string& target = "/") {
    RawClient client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return client.readToEnd();
}

// Requests that a test answers itself, later and from its own thread.
class Parked {
public:
    void add(Responder responder) {
        std::lock_guard lock(mu_);
        waiting_.push_back(std::move(responder));
        changed_.notify_all();
    }
    void waitFor(std::size_t count) {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return waiting_.size() >= count; });
    }
    std::vector<Responder> take() {
        std::lock_guard lock(mu_);
        return std::move(waiting_);
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Responder> waiting_;
};

class HttpServerTest : public ::testing::Test {
protected:
    // Far more than the socket buffers of both ends hold.
    static constexpr std::size_t kBigAnswer = 32 * 1024 * 1024;

    void start(Limits limits = {}) {
        ServerOptions options;
        options.limits = limits;
        options.threads = 2;
        options.handler = [this](const Request& request, Responder responder) {
            if (request.path == "/later") {
                parked.add(std::move(responder));
                return;
            }
            if (request.path == "/watched") {
                responder.whenClosed([this] {
                    std::lock_guard lock(closedMu);
                    ++closedCount;
                    closedChanged.notify_all();
                });
                parked.add(std::move(responder));
                return;
            }
            if (request.path == "/big") {
                responder.send(Response{200, "text/plain", std::string(kBigAnswer, 'b'), {}});
                return;
            }
            std::string text = request.method + " " + request.path + " q=" + request.query +
                               " token=" + std::string(request.header("x-token").value_or("-")) +
                               " peer=" + request.peerAddress + " body=" + request.body;
            responder.send(Response{201, "text/plain", std::move(text), {{"X-Extra", "1"}}});
        };
        auto started = Server::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        port = server->port();
    }

    Parked parked;
    std::mutex closedMu;
    std::condition_variable closedChanged;
    int closedCount = 0;
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
};

TEST_F(HttpServerTest, HandlerSeesTheWholeRequestAndItsAnswerIsSent) {
    start();
    RawClient plain(port);
    plain.send("POST /a%20b/c?x=1&y=%41 HTTP/1.1\r\nHost: x\r\nX-TOKEN: first\r\nx-token: second\r\n"
               "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    const std::string reply = plain.readToEnd();
    EXPECT_EQ(statusOf(reply), 201);
    EXPECT_NE(reply.find("X-Extra: 1\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(reply), "POST /a b/c q=x=1&y=%41 token=first peer=127.0.0.1 body=hello");

    RawClient chunked(port);
    chunked.send("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(chunked.readToEnd()), "PUT /c q= token=- peer=127.0.0.1 body=abcde");
}

// Thousands of requests can wait on two event-loop threads, answered later from another thread,
// while new requests are answered at once.
TEST_F(HttpServerTest, WaitingRequestsHoldNoThread) {
    Limits limits;
    limits.maxConnectionsPerAddress = 0;
    start(limits);
    constexpr std::size_t kWaiting = 300;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    parked.waitFor(kWaiting);
    EXPECT_EQ(statusOf(get(port, "/now")), 201);

    std::thread answering([responders = parked.take()]() mutable {
        int n = 0;
        for (Responder& responder : responders) {
            responder.send(Response{200, "text/plain", "late " + std::to_string(n++), {}});
        }
    });
    answering.join();
    std::set<std::string> bodies;
    for (const auto& client : clients) {
        const std::string reply = client->readToEnd();
        EXPECT_EQ(statusOf(reply), 200);
        bodies.insert(bodyOf(reply));
    }
    EXPECT_EQ(bodies.size(), kWaiting);
}

TEST_F(HttpServerTest, StoppingAnswersWaitingRequestsAndLateAnswersAreDropped) {
    start();
    RawClient waiting(port);
    waiting.send("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    parked.waitFor(1);
    std::vector<Responder> kept = parked.take();
    std::thread stopping([&] { server.reset(); });
    EXPECT_EQ(statusOf(waiting.readToEnd()), 503);
    stopping.join();
    kept.front().send(Response{200, "text/plain", "too late", {}});
}

TEST_F(HttpServerTest, ADroppedResponderAnswers500) {
    ServerOptions options;
    options.handler = [](const Request&, Responder) {};
    auto started = Server::start(std::move(options));
    ASSERT_TRUE(started);
    EXPECT_EQ(statusOf(get((*started)->port())), 500);
}

// A client that does not read its answer is cut at the answer deadline, freeing the answer; a request
// that waits longer than that deadline for its answer still gets it whole.
TEST_F(HttpServerTest, AnAnswerNotReadInTimeIsCutButAWaitingRequestIsNot) {
    Limits limits;
    limits.answerDeadline = 200ms;
    start(limits);
    RawClient stalled(port, "127.0.0.1", 4096);
    stalled.send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    RawClient waiting(port);
    waiting.send("GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    parked.waitFor(1);
    std::this_thread::sleep_for(600ms);

    bool closed = false;
    const std::string partial = stalled.readToEnd(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(statusOf(partial), 200);
    EXPECT_LT(partial.size(), kBigAnswer) << "the server kept sending after the deadline";

    parked.take().front().send(Response{200, "text/plain", "late", {}});
    const std::string late = waiting.readToEnd();
    EXPECT_EQ(statusOf(late), 200);
    EXPECT_EQ(bodyOf(late), "late");
}

// Slow clients, trickling or never finishing their headers, neither hold the server nor outlive
// the request deadline.
TEST_F(HttpServerTest, SlowClientsAreCutAtTheDeadlineWhileOthersAreServed) {
    Limits limits;
    limits.requestDeadline = 300ms;
    limits.maxConnectionsPerAddress = 0;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
    }
    RawClient headless(port);
    headless.send("GET / HTTP/1.1\r\nHost: x\r\nX-Never: ends");
    EXPECT_EQ(statusOf(get(port)), 201);

    // Trickling a byte at a time keeps a connection active, yet the deadline still ends it.
    std::atomic<bool> trickleCut = false;
    std::thread trickler([&] {
        RawClient trickle(port);
        trickle.send("GET / HTTP/1.1\r\n");
        for (int i = 0; i < 400 && !trickleCut; ++i) {
            trickle.send("X");
            std::this_thread::sleep_for(5ms);
            char byte = 0;
            const testing::Received got = receiveSome(trickle.socket(), std::span(&byte, 1), false);
            trickleCut = got.end == ReadEnd::Closed || got.end == ReadEnd::Reset;
        }
    });
    for (const auto& client : slow) {
        bool closed = false;
        EXPECT_EQ(client->readToEnd(&closed), "");
        EXPECT_TRUE(closed);
    }
    bool closed = false;
    headless.readToEnd(&closed);
    EXPECT_TRUE(closed);
    trickler.join();
    EXPECT_TRUE(trickleCut);
    EXPECT_EQ(statusOf(get(port)), 201);
}

TEST_F(HttpServerTest, OversizedHeadersAndBodiesAreRefusedAndTheServerStaysUp) {
    Limits limits;
    limits.connectionMemory = 16 * 1024;
    limits.maxBodyBytes = 1000;
    start(limits);

    RawClient headers(port);
    std::string flood = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 2000; ++i) {
        flood += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    headers.send(flood + "\r\n");
    bool closed = false;
    EXPECT_EQ(statusOf(headers.readToEnd(&closed)), 431);
    EXPECT_TRUE(closed);

    RawClient declared(port);
    declared.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
    const std::string refused = declared.readToEnd(&closed);
    EXPECT_EQ(statusOf(refused), 413);
    EXPECT_EQ(bodyOf(refused), "Request body too large");
    EXPECT_TRUE(closed);

    RawClient chunked(port);
    chunked.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') +
                 "\r\n1\r\nb\r\n0\r\n\r\n");
    EXPECT_EQ(statusOf(chunked.readToEnd()), 413);

    RawClient fits(port);
    fits.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
              std::string(1000, 'a'));
    EXPECT_EQ(statusOf(fits.readToEnd()), 201);
}

TEST_F(HttpServerTest, ConnectionsPerAddressAreCapped) {
    Limits limits;
    limits.maxConnectionsPerAddress = 3;
    start(limits);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port));
        // A full exchange on each proves the server took it before the next one arrives.
        held.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        char buffer[512];
        ASSERT_EQ(receiveSome(held.back()->socket(), buffer).end, ReadEnd::Data);
    }
    RawClient extra(port);
    extra.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(extra.readToEnd(&closed), "");
    EXPECT_TRUE(closed);

    RawClient other(port, "127.0.0.2");
    other.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(other.readToEnd()), 201) << "another address has connections of its own";
    held.pop_back();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string again = get(port);
        if (statusOf(again) == 201) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "a freed slot was never given back";
}

// A waiting request whose client hangs up is ended at once: its holder hears of it and the slot it
// took from its address is free again, though nobody answered it.
TEST_F(HttpServerTest, AWaitingRequestWhoseClientLeftGivesBackItsSlot) {
    Limits limits;
    limits.maxConnectionsPerAddress = 1;
    start(limits);
    {
        RawClient leaving(port);
        leaving.send("GET /watched HTTP/1.1\r\nHost: x\r\n\r\n");
        parked.waitFor(1);
        RawClient refused(port);
        refused.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(refused.readToEnd(), "") << "the waiting request holds the address's only slot";
    }
    {
        std::unique_lock lock(closedMu);
        ASSERT_TRUE(closedChanged.wait_for(lock, 10s, [this] { return closedCount == 1; }));
    }
    EXPECT_FALSE(parked.take().front().whenClosed([] {})) << "the request is over";
    // The connection itself is released just after the request's end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (statusOf(get(port)) == 201) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the slot was never given back";
}

TEST_F(HttpServerTest, ASecondServerOnTheSamePortFailsToStart) {
    start();
    ServerOptions options;
    options.port = port;
    options.handler = [](const Request&, Responder responder) { responder.send({}); };
    auto second = Server::start(std::move(options));
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("Address already in use"), std::string::npos) << second.error();
    EXPECT_EQ(statusOf(get(port)), 201);
}

// The owner of a loopback connection's client end, as the control API counts its users.
TEST(SocketOwner, TheClientEndOfALoopbackConnectionBelongsToItsUser) {
    LoopbackConnection connection;
    if (!testing::systemNamesConnectionOwners()) {
        EXPECT_EQ(localConnectionOwner(connection.peer(), connection.local()), std::nullopt);
        GTEST_SKIP() << "this system's table of connections names no owners";
    }
    EXPECT_EQ(localConnectionOwner(connection.peer(), connection.local()),
              std::optional<std::uint32_t>(testing::ownConnectionOwner()));
    sockaddr_in elsewhere = connection.peerAddress();
    elsewhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(elsewhere.sin_port) ^ 1));
    EXPECT_EQ(localConnectionOwner(reinterpret_cast<sockaddr*>(&elsewhere), connection.local()), std::nullopt)
        << "no such connection";
    EXPECT_EQ(localConnectionOwner(nullptr, connection.local()), std::nullopt);
}

}  // namespace
}  // namespace quintarel::http
