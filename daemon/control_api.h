#pragma once

#include "common/http/server.h"
#include "common/result.h"
#include "daemon/reply.h"
#include "daemon/tunnel_control.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarel::daemon {

class TunnelQueue;

inline constexpr std::string_view kTokenHeader = "X-Quintarel-Token";

// Refuses every request but "/ping" whose first token header is missing, empty or not the session
// token. The comparison takes the same time wherever the texts differ. No lock is taken.
std::optional<Reply> authMiddleware(std::string_view path, const std::optional<std::string_view>& token,
                                    std::string_view sessionToken);

// The seven paths, matched exactly; any other gets 404.
Reply route(std::string_view path, std::string_view body, TunnelControl& tunnel);

Reply pingReply();

// What local clients can hold: 64 connections in all and 16 per local user (every local user comes
// from 127.0.0.1, so they are told apart by the owner of the connection's other end), 32 KiB for a
// request's head, 64 KiB for its body, and 10 s for a request to arrive whole.
http::Limits controlApiLimits();

// The group a control API connection counts in: "user <uid>" of the process that opened it, or the
// peer's address when the system cannot tell.
std::string controlApiPeerGroup(const sockaddr* peer, const sockaddr* local);

// The control API's HTTP server: every method on every path passes authMiddleware, then the router.
// The server's one event loop answers "/ping", refusals and unknown paths at once; the tunnel
// operations, which can take seconds, run one after another on a thread of their own while their
// connections wait without a thread, so nothing ever waits behind them but other tunnel operations
// (which wait for the tunnel's lock in any case). Connections, header memory, bodies and the time a
// request may take to arrive are bounded (see controlApiLimits).
class ControlApi {
public:
    // `sessionToken` is read on every request and must not change while serving.
    ControlApi(const std::string& sessionToken, TunnelControl& tunnel);
    ~ControlApi();
    ControlApi(const ControlApi&) = delete;
    ControlApi& operator=(const ControlApi&) = delete;

    // Opens the listener; port 0 takes any free port. A port that another program listens on is an
    // error, never shared. Does nothing once stop() was called. Requests that arrive before serve()
    // wait for it, so that an answer (even to "/ping") means the daemon is ready: its token file is
    // written in between.
    Status bind(const std::string& address, int port);

    // The port the listener is bound to.
    int port() const { return port_; }

    // Answers the requests that waited, then every request, until stop().
    Status serve();

    // Ends serve(), lets the tunnel operations in progress and queued finish and answer, then closes
    // the server. Callable from any thread, at any time, more than once.
    void stop();

private:
    void handle(const http::Request& request, http::Responder responder);

    const std::string& sessionToken_;
    TunnelControl& tunnel_;
    int port_ = 0;

    // `mu_` guards all following fields. Lock order: `mu_`, then the queue's own (handle posts under
    // `mu_`); the queue's jobs never take `mu_`.
    std::mutex mu_;
    std::condition_variable stopped_;
    bool stopRequested_ = false;
    bool serving_ = false;
    std::vector<std::pair<http::Request, http::Responder>> waiting_;
    std::unique_ptr<TunnelQueue> queue_;
    std::unique_ptr<http::Server> server_;
};

}  // namespace quintarel::daemon
