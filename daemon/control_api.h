#pragma once

#include "common/result.h"
#include "daemon/reply.h"
#include "daemon/tunnel_control.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
class ContentReader;
struct Request;
}

namespace quintarel::daemon {

inline constexpr std::string_view kTokenHeader = "X-Quintarel-Token";

// Refuses every request but "/ping" whose first token header is missing, empty or not the session
// token. The comparison takes the same time wherever the texts differ. No lock is taken.
std::optional<Reply> authMiddleware(std::string_view path, const std::optional<std::string_view>& token,
                                    std::string_view sessionToken);

// The five paths, matched exactly; any other gets 404.
Reply route(std::string_view path, std::string_view body, TunnelControl& tunnel);

Reply pingReply();

// The control API's HTTP server: every method on every path passes authMiddleware, then the router.
// One thread per connection, so that "/ping" and refused requests never wait for a tunnel operation.
class ControlApi {
public:
    // `sessionToken` is read on every request and must not change while serving.
    ControlApi(const std::string& sessionToken, TunnelControl& tunnel);
    ~ControlApi();
    ControlApi(const ControlApi&) = delete;
    ControlApi& operator=(const ControlApi&) = delete;

    // Opens the listener; port 0 takes any free port.
    Status bind(const std::string& address, int port);

    // The port the listener is bound to.
    int port() const { return port_; }

    // Serves until stop(); an error when serving ended on its own.
    Status serve();

    // Ends serve() and waits for the connections in progress. Callable from any thread, at any time.
    void stop();

private:
    // Reads a request's body, which is read in any case so that the connection stays in step.
    class BodyReader {
    public:
        BodyReader(const httplib::Request& req, const httplib::ContentReader& reader);
        // The body when `keep`, else it is discarded as it arrives.
        std::string read(bool keep) const;

    private:
        bool declared_;
        const httplib::ContentReader& reader_;
    };

    // authMiddleware, then the router; the body is read after the token check.
    Reply handle(std::string_view path, const std::optional<std::string_view>& token,
                 std::optional<BodyReader> body);

    const std::string& sessionToken_;
    TunnelControl& tunnel_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;

    std::mutex mu_;
    bool stopRequested_ = false;
    bool serving_ = false;
    std::atomic<bool> serveReturned_ = false;
};

}  // namespace quintarel::daemon
