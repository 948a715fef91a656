#include "daemon/control_api.h"

#include "common/encoding.h"
#include "common/http/methods.h"
#include "common/platform/socket_address.h"
#include "common/platform/socket_owner.h"
#include "common/up_cause.h"
#include "daemon/tunnel_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quintarel::daemon {
namespace {

// Methods whose body is read; for the others the body plays no part.
constexpr std::array<std::string_view, 4> kMethodsWithBody = {"POST", "PUT", "PATCH", "DELETE"};

bool hasBody(std::string_view method) {
    return std::ranges::find(kMethodsWithBody, method) != kMethodsWithBody.end();
}

bool isTunnelPath(std::string_view path) {
    return path == "/up" || path == "/add_peer" || path == "/remove_peer" || path == "/down" || path == "/debug" ||
           path == "/routes";
}

http::Response toResponse(const Reply& reply) {
    http::Response response{reply.status, reply.contentType, reply.body, {}};
    if (reply.nosniff) {
        response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    }
    if (!reply.cause.empty()) {
        response.headers.emplace_back(kUpCauseHeader, reply.cause);
    }
    return response;
}

}  // namespace

http::Limits controlApiLimits() {
    http::Limits limits;
    limits.maxConnections = 64;
    // Per local user (controlApiPeerGroup): a quarter of the table, so no user can hold it all.
    limits.maxConnectionsPerAddress = 16;
    limits.connectionMemory = 32 * 1024;
    limits.maxBodyBytes = 64 * 1024;
    limits.idleTimeout = std::chrono::seconds(30);
    limits.requestDeadline = std::chrono::seconds(10);
    return limits;
}

std::string controlApiPeerGroup(const sockaddr* peer, const sockaddr* local) {
    if (auto owner = localConnectionOwner(peer, local)) {
        return "user " + std::to_string(*owner);
    }
    return addressBlock(peer);
}

std::optional<Reply> authMiddleware(std::string_view path, const std::optional<std::string_view>& token,
                                    std::string_view sessionToken) {
    if (path == "/ping") {
        return std::nullopt;
    }
    if (!token || token->empty() || !constantTimeEquals(*token, sessionToken)) {
        return errorReply(401, "unauthorized");
    }
    return std::nullopt;
}

Reply pingReply() {
    return Reply{200, R"({"status":"ok"})", std::string(kPlainTextUtf8), false};
}

Reply route(std::string_view path, std::string_view body, TunnelControl& tunnel) {
    if (path == "/ping") {
        return pingReply();
    }
    if (path == "/up") {
        return tunnel.handleUp(body);
    }
    if (path == "/add_peer") {
        return tunnel.handleAddPeer(body);
    }
    if (path == "/remove_peer") {
        return tunnel.handleRemovePeer(body);
    }
    if (path == "/down") {
        return tunnel.handleDown();
    }
    if (path == "/debug") {
        return tunnel.handleDebug();
    }
    if (path == "/routes") {
        return tunnel.handleRoutes();
    }
    return errorReply(404, "404 page not found");
}

ControlApi::ControlApi(const std::string& sessionToken, TunnelControl& tunnel)
    : sessionToken_(sessionToken), tunnel_(tunnel) {}

ControlApi::~ControlApi() {
    stop();
}

void ControlApi::handle(const http::Request& request, http::Responder responder) {
    {
        std::lock_guard lock(mu_);
        if (!serving_) {
            waiting_.emplace_back(request, std::move(responder));
            return;
        }
    }
    // The known methods are those whose requests reached the handlers of the HTTP library this API
    // was first served with; with any other the token header was never read, and clients may rely on
    // that refusal.
    const std::optional<std::string_view> token =
        http::isKnownMethod(request.method) ? request.header(kTokenHeader) : std::nullopt;
    if (auto refused = authMiddleware(request.path, token, sessionToken_)) {
        return responder.send(toResponse(*refused));
    }
    if (!isTunnelPath(request.path)) {
        return responder.send(toResponse(route(request.path, {}, tunnel_)));
    }
    std::lock_guard lock(mu_);
    if (!queue_) {
        return responder.send(toResponse(errorReply(503, "daemon stopping")));
    }
    std::string body = hasBody(request.method) ? request.body : std::string();
    queue_->post([this, path = request.path, body = std::move(body), responder = std::move(responder)]() mutable {
        responder.send(toResponse(route(path, body, tunnel_)));
    });
}

Status ControlApi::bind(const std::string& address, int port) {
    std::lock_guard lock(mu_);
    if (stopRequested_) {
        return {};
    }
    queue_ = std::make_unique<TunnelQueue>();
    http::ServerOptions options;
    options.address = address;
    options.port = static_cast<std::uint16_t>(port);
    options.limits = controlApiLimits();
    options.peerGroup = &controlApiPeerGroup;
    options.bodyTooLarge = toResponse(errorReply(413, "request body too large"));
    options.handler = [this](const http::Request& request, http::Responder responder) {
        handle(request, std::move(responder));
    };
    auto started = http::Server::start(std::move(options));
    if (!started) {
        queue_.reset();
        return fail(fmt::format("listen tcp {}:{}: {}", address, port, started.error()));
    }
    server_ = std::move(*started);
    port_ = server_->port();
    return {};
}

Status ControlApi::serve() {
    std::vector<std::pair<http::Request, http::Responder>> waiting;
    {
        std::lock_guard lock(mu_);
        serving_ = true;
        waiting.swap(waiting_);
    }
    for (auto& [request, responder] : waiting) {
        handle(request, std::move(responder));
    }
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [this] { return stopRequested_; });
    return {};
}

void ControlApi::stop() {
    std::unique_ptr<TunnelQueue> queue;
    std::unique_ptr<http::Server> server;
    std::vector<std::pair<http::Request, http::Responder>> waiting;
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        queue = std::move(queue_);
        server = std::move(server_);
        waiting.swap(waiting_);
    }
    stopped_.notify_all();
    for (auto& [request, responder] : waiting) {
        responder.send(toResponse(errorReply(503, "daemon stopping")));
    }
    // The operations in progress and queued answer while the server still runs; tunnel requests that
    // come meanwhile get 503 "daemon stopping".
    queue.reset();
    server.reset();
}

}  // namespace quintarel::daemon
