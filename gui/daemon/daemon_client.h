#pragma once

#include "common/result.h"
#include "gui/daemon/peer_activity.h"
#include "gui/daemon/route_report.h"
#include "gui/net/http_transport.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quintarel::gui {

inline constexpr std::string_view kDaemonApiBase = "http://127.0.0.1:51400";
inline constexpr std::string_view kDaemonTokenHeader = "X-Quintarel-Token";

// Where the session token read from the token file is kept. The client does not own it: App keeps it
// in its field `daemonToken` under its lock `mu` and implements this with two short holds of `mu`.
// The client never calls these while a request is in flight, and App must not hold `mu` while calling
// the client (the file is read and the request sent with `mu` released).
class DaemonTokenSlot {
public:
    virtual ~DaemonTokenSlot() = default;
    virtual std::string load() const = 0;
    virtual void store(std::string token) = 0;
};

struct DaemonClientOptions {
    // The control API base; request paths are appended to it.
    std::string apiBase{kDaemonApiBase};
    // The token file; getTokenPath() of the running executable unless a test gives another.
    std::function<std::filesystem::path()> tokenPath;
};

// The relay endpoint and the hello datagram's text that the tunnel keeps sending to it.
struct RelayHello {
    std::string endpoint;
    std::string hello;
};

// What the daemon says of its tunnel.
enum class TunnelState {
    up,       // it holds a tunnel
    none,     // it holds none: it restarted, or the device stopped under it
    unknown,  // no usable answer (not running, a token it refuses, another failure)
};

// Why "/up" gave no whole tunnel: the text for the log, and the cause the daemon named in its reply
// (common/up_cause.h), empty when it named none.
struct UpFailure {
    std::string text;
    std::string cause;
};

using UpStatus = std::expected<void, UpFailure>;

// The session client's side of the daemon's control API. Requests go through the shared HTTP client,
// so they carry its headers and its time limit. Safe to use from several threads at once; the client
// holds no state but what DaemonTokenSlot keeps.
class DaemonClient {
public:
    DaemonClient(std::shared_ptr<HttpTransport> http, DaemonTokenSlot& token, DaemonClientOptions options = {});

    // The token file's path.
    std::filesystem::path getTokenPath() const;

    // Reads the token file and keeps its content, trimmed, in the slot; logs "[DEBUG] Token leído: ..."
    // (never the token). A read failure logs "[WARN] No se pudo leer token: %v", leaves the slot as it
    // was and is returned.
    Status leerTokenDaemon();

    // POSTs `body` (none: an empty body) to the control API base + `path` with "X-Quintarel-Token",
    // reading the token file first while the slot is empty. On 401 the file is read once more and, when
    // it holds another token, the command is sent once more with it. Errors: "no se pudo leer token:
    // <read error>" (nothing sent), or the transport's error.
    Result<HttpResponse> daemonPost(std::string_view path, std::optional<std::string> body);

    // GET /ping without the token: true exactly on status 200. A stop on `cancel` abandons it (false).
    bool checkDaemon(std::stop_token cancel = {});

    // POST /up with {"private_key","virtual_ip"} and, when `relay` is given, "relay" and "hello".
    // Success on 200 without a cause; another status gives "daemon /up error: %d %s" with the body
    // exactly as received, and a 200 with a cause (a tunnel without its address or MTU) "daemon /up
    // incomplete: <cause>"; either carries the cause the daemon named. A daemonPost error comes back
    // unchanged, without a cause.
    UpStatus activarDaemon(std::string_view virtualIP, std::string_view privateKeyHex,
                           const std::optional<RelayHello>& relay = std::nullopt);

    // POST /add_peer with {"endpoint","public_key","virtual_ip"} and the peer's direct `candidates`
    // when there are any; logs the debug line and, when no answer came, "[ERROR] Error agregando peer:
    // %v". True exactly when the daemon accepted the peer (200).
    bool agregarPeerDaemon(std::string_view publicKey, std::string_view endpoint, std::string_view virtualIP,
                           const std::vector<std::string>& candidates = {});

    // POST /routes: whether the daemon takes direct paths ("direct": true in a 200). An older daemon
    // (404), another answer or none: false.
    bool takesDirectPaths();

    // POST /routes read (readRouteReport); none from an older daemon (404), another answer or none.
    std::optional<RouteReport> routes();

    // POST /remove_peer with {"public_key"}; logs "[DEBUG] Quitando peer: pubkey=%s" and, when no answer
    // came, "[ERROR] Error quitando peer: %v". True exactly when the daemon no longer has the peer (200,
    // which it also answers for a key that was not a peer).
    bool removePeer(std::string_view publicKey);

    // POST /down with no body; every outcome is ignored.
    void desactivarDaemon();

    // POST /debug: 200 is a tunnel, 400 ("WireGuard device not initialized") none, anything else unknown.
    TunnelState tunnelState();

    // POST /debug read for its peers (readPeerActivity); none when the daemon holds no tunnel or did not
    // answer. The listing is wiped once read: it is the tunnel's own text.
    std::optional<std::unordered_map<std::string, PeerActivity>> peerActivity();

    // POST /debug read for the tunnel's own public key (tunnelPublicKey); none when the daemon holds
    // no tunnel or did not answer. The listing is wiped once read, as for peerActivity.
    std::optional<std::string> tunnelPublicKey();

private:
    std::shared_ptr<HttpTransport> http_;
    DaemonTokenSlot& token_;
    DaemonClientOptions options_;
};

// The body of "/up": {"private_key": ..., "virtual_ip": ...}, members in that order, then "relay" and
// "hello" when `relay` is given and its endpoint is a numeric IPv4 address and port (the daemon
// refuses any other): the daemon's tunnel then sends the hello from its own port every few seconds,
// so the relay follows this computer when its NAT mapping changes.
std::string upRequestBody(std::string_view privateKeyHex, std::string_view virtualIP,
                          const std::optional<RelayHello>& relay = std::nullopt);

// The body of "/add_peer": {"endpoint": ..., "public_key": ..., "virtual_ip": ...}, members in that order,
// then "candidates" when there are any (a daemon without direct paths gets the body it always got).
std::string peerRequestBody(std::string_view endpoint, std::string_view publicKey, std::string_view virtualIP,
                            const std::vector<std::string>& candidates = {});

// The body of "/remove_peer": {"public_key": ...}.
std::string removePeerRequestBody(std::string_view publicKey);

}  // namespace quintarel::gui
