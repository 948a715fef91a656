#pragma once

#include "common/platform/tcp_socket.h"
#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace quintarel::http {

using Header = std::pair<std::string, std::string>;

// One complete request: its headers in arrival order and its whole body.
struct Request {
    std::string method;
    std::string path;   // percent-decoded, without the query
    std::string query;  // as sent, without the '?'
    std::vector<Header> headers;
    std::string body;
    std::string peerAddress;  // numeric: "127.0.0.1"

    // The first value of header `name`, whose case plays no part.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType;  // empty: no Content-Type
    std::string body;
    std::vector<Header> headers;
};

namespace detail {
struct Exchange;
}

// The answer to one request, given once: by the handler before it returns, or later from any thread
// once the handler has kept it. A waiting request holds no thread. One dropped unanswered answers 500.
class Responder {
public:
    explicit Responder(std::shared_ptr<detail::Exchange> exchange);
    ~Responder();
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Later calls, and calls once the connection is gone or the server stopped, do nothing.
    void send(Response response);
    // The same for an answer shared by many requests: it is sent from its own buffer, never copied.
    void sendShared(std::shared_ptr<const Response> response);

    // `closed` runs once, on a server thread, if the client goes away before the answer is given
    // (a waiting request's client closing is noticed within a quarter of a second). False, keeping
    // nothing, when the request is already over. `closed` must not call back into this Responder.
    bool whenClosed(std::function<void()> closed);

private:
    std::shared_ptr<detail::Exchange> exchange_;
};

using Handler = std::function<void(const Request&, Responder)>;

// What one client can hold. The defaults suit a public service whose requests are small.
struct Limits {
    unsigned maxConnections = 1024;
    // Counted per group of peers (ServerOptions::peerGroup): by default per IPv4 address and per IPv6
    // /64 (one subscriber's block). 0: no limit.
    unsigned maxConnectionsPerAddress = 64;
    // The request line and headers must fit in it; a larger head gets 431 and the connection closes.
    std::size_t connectionMemory = 32 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    // A connection with no traffic for this long is closed (a waiting request excepted).
    std::chrono::seconds idleTimeout{30};
    // Each request must arrive whole within this time of the connection's start or of the previous
    // response on the same connection; past it the connection is cut. Zero: no deadline.
    std::chrono::milliseconds requestDeadline{10000};
    // Once an answer is queued, the client must have read it all within this time, or the connection
    // is cut and the answer's memory freed. A request still waiting for its answer is not bound by
    // it. Zero: no deadline.
    std::chrono::milliseconds answerDeadline{15000};
};

struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // A listening socket to serve on instead of opening one at `address` and `port` (one a service
    // manager kept across a restart); the server owns it from then on.
    std::optional<SocketHandle> listener;
    // HTTPS when both are given (PEM files).
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    // Event-loop threads: handlers run on them and must be short (or keep their Responder).
    unsigned threads = 1;
    Limits limits;
    // The group a connection counts in against maxConnectionsPerAddress, given its peer's address and
    // the listener's own; none: the peer's address block. Runs on the event loop for every connection.
    std::function<std::string(const sockaddr* peer, const sockaddr* local)> peerGroup;
    // The reply to a body over `maxBodyBytes`; the connection closes after it.
    Response bodyTooLarge{413, "text/plain; charset=utf-8", "Request body too large", {}};
    Handler handler;
};

// An HTTP/1.1 server on libmicrohttpd: one event loop (or a few; epoll on Linux, poll on Windows), connections and their memory
// bounded, deadlines for receiving a request and for sending its answer enforced by a sweep, answers
// sent from the handler's own buffer (no copy), and answers that may come later from any
// thread. Destruction first stops accepting (connections still coming wait in the listener's
// backlog, for whoever else holds it), answers waiting requests with 503, lets the answers on their
// way go out (for at most 2 s), closes every connection and waits for the server's threads; no
// handler runs after it.
class Server {
public:
    static Result<std::unique_ptr<Server>> start(ServerOptions options);

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

private:
    struct Impl;

    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintarel::http
