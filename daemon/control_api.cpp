#include "daemon/control_api.h"

#include "common/encoding.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <thread>

namespace quintarel::daemon {
namespace {

// Methods that the HTTP server parses; it answers any other with its own 400 before reading headers.
constexpr std::array<std::string_view, 10> kParsedMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                             "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

bool isParsedMethod(std::string_view method) {
    return std::find(kParsedMethods.begin(), kParsedMethods.end(), method) != kParsedMethods.end();
}

// One thread per connection: the server's fixed pool would let a few requests waiting for a tunnel
// operation hold back "/ping" and refused requests.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mu_);
        reapFinishedLocked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                      fn();
                                      done->store(true);
                                  }),
                                  done});
    }

    void shutdown() override {
        std::list<Worker> workers;
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) {
            worker.thread.join();
        }
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void reapFinishedLocked() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::list<Worker> workers_;
};

bool isChunked(const httplib::Request& req) {
    return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

void applyReply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    if (!reply.body.empty() || !reply.contentType.empty()) {
        res.set_content(reply.body, reply.contentType);
    }
    if (reply.nosniff) {
        res.set_header("X-Content-Type-Options", "nosniff");
    }
}

std::optional<std::string_view> firstTokenHeader(const httplib::Request& req) {
    // Header names compare without regard to case; equal names keep their order, so this is the first.
    auto found = req.headers.find(std::string(kTokenHeader));
    if (found == req.headers.end()) {
        return std::nullopt;
    }
    return std::string_view(found->second);
}

// The bytes of a reply are the same for every client: the server would otherwise compress text
// bodies for clients that accept gzip or brotli.
void disableCompression(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// The server reports no cause when binding fails; binding a probe socket the same way tells it.
std::string bindFailure(const std::string& address, int port) {
    std::string cause = "address not usable";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1) {
        int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            int yes = 1;
            ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            if (::bind(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                cause = std::strerror(errno);
            }
            ::close(probe);
        }
    }
    return fmt::format("listen tcp {}:{}: bind: {}", address, port, cause);
}

}  // namespace

ControlApi::BodyReader::BodyReader(const httplib::Request& req, const httplib::ContentReader& reader)
    : declared_(req.has_header("Content-Length") || isChunked(req)), reader_(reader) {}

std::string ControlApi::BodyReader::read(bool keep) const {
    std::string body;
    if (declared_) {
        reader_([&](const char* data, std::size_t length) {
            if (keep) {
                body.append(data, length);
            }
            return true;
        });
    }
    return body;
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
    if (path == "/down") {
        return tunnel.handleDown();
    }
    if (path == "/debug") {
        return tunnel.handleDebug();
    }
    return errorReply(404, "404 page not found");
}

ControlApi::ControlApi(const std::string& sessionToken, TunnelControl& tunnel)
    : sessionToken_(sessionToken), tunnel_(tunnel), server_(std::make_unique<httplib::Server>()) {
    // The server takes ownership of the queue it is given.
    server_->new_task_queue = [] { return std::make_unique<ThreadPerConnection>().release(); };

    // GET, HEAD and OPTIONS: the server reads no body for them.
    auto withoutBody = [this](const httplib::Request& req, httplib::Response& res) {
        disableCompression(req);
        applyReply(handle(req.path, firstTokenHeader(req), {}), res);
    };
    // The other methods read their body here rather than in the server: a request without
    // Content-Length has an empty body (the server would wait for the connection's end), and a
    // refused request's body is discarded rather than kept.
    auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
        disableCompression(req);
        applyReply(handle(req.path, firstTokenHeader(req), BodyReader(req, reader)), res);
    };
    server_->Get(".*", withoutBody);
    server_->Options(".*", withoutBody);
    server_->Post(".*", withBody);
    server_->Put(".*", withBody);
    server_->Patch(".*", withBody);
    server_->Delete(".*", withBody);

    // CONNECT and TRACE reach no handler of the server; they are answered before its routing, like
    // GET, without a body.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "CONNECT" && req.method != "TRACE") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        disableCompression(req);
        applyReply(handle(req.path, firstTokenHeader(req), {}), res);
        return httplib::Server::HandlerResponse::Handled;
    });

    // A method the server does not know fails its parsing before the headers are read, so the token
    // cannot be seen: "/ping" is answered as always and every other path is refused.
    server_->set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 400 || isParsedMethod(req.method) || req.method.empty() || !req.headers.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            std::string_view target = req.target;
            std::string_view path = target.substr(0, target.find('?'));
            applyReply(handle(path, std::nullopt, {}), res);
            return httplib::Server::HandlerResponse::Handled;
        }));
}

ControlApi::~ControlApi() {
    stop();
}

Reply ControlApi::handle(std::string_view path, const std::optional<std::string_view>& token,
                         std::optional<BodyReader> body) {
    auto refused = authMiddleware(path, token, sessionToken_);
    bool keep = !refused && (path == "/up" || path == "/add_peer");
    std::string text = body ? body->read(keep) : std::string();
    if (refused) {
        return *refused;
    }
    return route(path, text, tunnel_);
}

Status ControlApi::bind(const std::string& address, int port) {
    if (port == 0) {
        int bound = server_->bind_to_any_port(address);
        if (bound < 0) {
            return fail(bindFailure(address, 0));
        }
        port_ = bound;
        return {};
    }
    if (!server_->bind_to_port(address, port)) {
        return fail(bindFailure(address, port));
    }
    port_ = port;
    return {};
}

Status ControlApi::serve() {
    {
        std::lock_guard lock(mu_);
        if (stopRequested_) {
            return {};
        }
        serving_ = true;
    }
    bool ended = server_->listen_after_bind();
    serveReturned_ = true;
    std::lock_guard lock(mu_);
    if (stopRequested_) {
        return {};
    }
    return fail(ended ? "server closed" : "accepting connections failed");
}

void ControlApi::stop() {
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        if (!serving_) {
            return;
        }
    }
    // serve() may not have started listening yet; stopping before that would be lost.
    while (!server_->is_running() && !serveReturned_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->stop();
}

}  // namespace quintarel::daemon
