#pragma once

#include "common/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::testing {

// The project's HTTP server on 127.0.0.1 and `port` (0: a free one), for the life of the object.
class LoopbackServer {
public:
    explicit LoopbackServer(http::Handler handler, std::uint16_t port = 0) {
        http::ServerOptions options;
        options.port = port;
        options.threads = 2;
        options.handler = std::move(handler);
        auto started = http::Server::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        server_ = std::move(*started);
    }

    bool listening() const { return server_ != nullptr; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

private:
    std::unique_ptr<http::Server> server_;
};

// One request as the fake daemon received it.
struct DaemonRequest {
    std::string method;
    std::string path;
    std::optional<std::string> token;  // none: the header was absent
    std::optional<std::string> contentType;
    std::string apiKey;
    std::string clientVersion;
    std::string body;
};

// A daemon's control API on loopback that records every request. GET "/ping" answers `pingStatus`
// ("pong"); POST "/up", "/add_peer", "/remove_peer" and "/down" answer `postStatus` with `postBody`
// (and `postCause` in "X-Quintarel-Cause" when not empty), or 401 when accept() was given a token and
// the request carries another; anything else gets 404.
class FakeDaemon {
public:
    explicit FakeDaemon(std::uint16_t port = 0) : server{handler(), port} {}

    std::mutex mu;
    std::vector<DaemonRequest> seen;
    std::atomic<int> pingStatus = 200;
    int postStatus = 200;
    std::string postBody = "OK\n";
    std::string postCause;
    std::optional<std::string> acceptedToken;
    LoopbackServer server;

    void accept(std::string token) {
        std::lock_guard lock(mu);
        acceptedToken = std::move(token);
    }

    std::vector<DaemonRequest> requests() {
        std::lock_guard lock(mu);
        return seen;
    }

private:
    http::Handler handler() {
        return [this](const http::Request& request, http::Responder responder) { responder.send(answer(request)); };
    }

    static bool isCommand(std::string_view path) {
        return path == "/up" || path == "/add_peer" || path == "/remove_peer" || path == "/down";
    }

    static std::optional<std::string> header(const http::Request& request, std::string_view name) {
        auto value = request.header(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    }

    http::Response answer(const http::Request& request) {
        std::lock_guard lock(mu);
        seen.push_back(DaemonRequest{
            .method = request.method,
            .path = request.path,
            .token = header(request, "X-Quintarel-Token"),
            .contentType = header(request, "Content-Type"),
            .apiKey = header(request, "X-API-Key").value_or(""),
            .clientVersion = header(request, "X-Client-Version").value_or(""),
            .body = request.body,
        });
        if (request.method == "GET" && request.path == "/ping") {
            const int status = pingStatus;
            return status == 204 ? http::Response{204, "", "", {}} : http::Response{status, "text/plain", "pong", {}};
        }
        if (request.method != "POST" || !isCommand(request.path)) {
            return {404, "text/plain", "404 page not found\n", {}};
        }
        if (acceptedToken && header(request, "X-Quintarel-Token") != acceptedToken) {
            return {401, "text/plain", "unauthorized\n", {}};
        }
        http::Response response{postStatus, "text/plain", postBody, {}};
        if (!postCause.empty()) {
            response.headers.emplace_back("X-Quintarel-Cause", postCause);
        }
        return response;
    }
};

}  // namespace quintarel::testing
