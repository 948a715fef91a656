#pragma once

#include "common/clock.h"
#include "common/keys.h"
#include "gui/app/hole_punch.h"
#include "gui/app/ready_signal.h"
#include "gui/app/session_record.h"
#include "gui/config/settings.h"
#include "gui/daemon/daemon_client.h"
#include "gui/net/http_transport.h"
#include "gui/protocol/jugador.h"
#include "gui/servers/name_resolver.h"
#include "gui/servers/server_list.h"
#include "gui/shell/bound_object.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quintarel::gui {

// Everything App takes from outside, so that tests can put fakes and short times in its place.
struct AppDependencies {
    Settings settings;
    // The shared HTTP client (coordination service and daemon); built by startup.
    std::function<std::shared_ptr<HttpTransport>()> sharedHttpClient;
    // The client of the public-IP lookup.
    std::function<std::shared_ptr<HttpTransport>()> publicIpClient;
    // Looks up the relay's host name.
    std::shared_ptr<NameResolver> resolver;
    // Base URL of a server identifier of the list; none when it is not one of the two.
    std::function<std::optional<std::string>(const ServerList&, std::string_view serverId)> baseURLForServer;
    // Control API base and token file of the daemon.
    DaemonClientOptions daemon;
    // How long an operation waits for the public-IP lookup.
    std::chrono::milliseconds ipWait{5000};
    // Period of the room polling, and where the polling task reads the time and waits for it.
    std::chrono::milliseconds pollPeriod{6000};
    std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    // The calendar time the daemon's handshake times are compared with.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
    // Local UDP port of the hello datagrams, and the pause after each.
    std::uint16_t helloPort = 51820;
    std::chrono::milliseconds helloGap{10};
    // Where an active session is kept for this user, so that a program that ended without leaving
    // it (a crash, a kill) finds it again at its next start; empty keeps nothing.
    std::filesystem::path sessionFile;

    // The production set for `settings`: the system's HTTP clients, the system's resolver, the real daemon.
    static AppDependencies production(Settings settings);
};

// Result of CrearMundo and UnirseAMundo.
struct ResultadoConexion {
    bool OK = false;
    std::string Codigo;
    std::string VirtualIP;
    std::string Error;

    // {"ok","codigo","virtual_ip"} and "error" when it is not empty.
    nlohmann::json toJson() const;
};

// One member in the snapshot sent to the page.
struct EstadoPeer {
    std::string Pubkey;
    std::string Nombre;
    std::string VirtualIP;
    std::string Endpoint;
    std::string Rol;
    bool EsYo = false;
    // What the daemon says of the member, when it was asked: "en_linea" and "ruta" ("directa" or "relay").
    std::optional<bool> EnLinea;
    std::optional<std::string> Ruta;
    // The round trip to the member through the tunnel, in whole milliseconds ("latencia_ms"), while online
    // and once the tunnel has timed one.
    std::optional<std::int64_t> LatenciaMs;
};

// The room snapshot of the event "sala:actualizada".
struct EstadoSala {
    std::string Codigo;
    std::vector<EstadoPeer> Miembros;

    nlohmann::json toJson() const;
};

inline constexpr std::string_view kRoomUpdatedEvent = "sala:actualizada";
inline constexpr std::string_view kRoomClosedEvent = "sala:cerrada";
// The service stopped answering while the session goes on: {"motivo": why}; the next snapshot ends it.
inline constexpr std::string_view kRoomReconnectingEvent = "sala:reconectando";
// The step a create or join has reached, so the page can say what it waits for: {"paso": one of these}.
inline constexpr std::string_view kRoomProgressEvent = "sala:progreso";
inline constexpr std::string_view kServiceStep = "servicio";  // asking the daemon whether it runs
inline constexpr std::string_view kRoomStep = "sala";         // registering with the coordination service
inline constexpr std::string_view kTunnelStep = "tunel";      // hellos to the relay and the daemon's "/up"

// The session client behind the page: owns the session state, the key pair and the server choice,
// talks to the coordination service, opens the way to the relay and drives the daemon.
//
// Threads: startup runs on a thread of the shell's; each page call on a thread of its own; beside
// them the public-IP lookup (once) and, during a session, one polling task. `mu` guards every field
// that more than one of them touches and is held only for short reads and updates, except across
// the relay lookup of CambiarServidor and the request of ExpulsarCliente. No other lock is taken
// while it is held. Page calls wait until startup has set the fields they read.
class App final : public BoundObject {
public:
    explicit App(AppDependencies dependencies);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // BoundObject
    void startup(EventEmitter emit) override;
    // Abandons what a create or join under way waits for (the public IP, the daemon's "/ping", the
    // coordination service); a room already registered is undone. No create or join starts afterwards.
    void beginShutdown() override;
    void shutdown() override;
    Result<nlohmann::json> call(std::string_view method, const nlohmann::json& args) override;

    // Methods of the page.
    nlohmann::json ObtenerInfo();
    nlohmann::json ObtenerEstadoSesion();
    nlohmann::json CambiarServidor(const std::string& serverId);
    ResultadoConexion CrearMundo(const std::string& userName);
    ResultadoConexion UnirseAMundo(const std::string& code, const std::string& userName);
    nlohmann::json Desconectar();
    nlohmann::json ExpulsarCliente(const std::string& pubkey);

    // Waits, at most the configured time, for the public-IP lookup.
    void esperarIP();
    // Ends the active session: tunnel down, the service told when `notify`, the page told when
    // `reason` is not empty. {"ok": false} when no session is active.
    nlohmann::json desconectar(bool notify, const std::string& reason);

private:
    // Fields that the public-IP lookup touches; shared with it, since nothing bounds its duration.
    struct Shared {
        std::mutex mu;                // the one lock of App: guards the fields marked `mu` here and in App
        std::string myPublicIP;       // mu
        bool ipReadyCreated = false;  // mu: startup has created ipReady
        ReadySignal ipReady;
    };

    // The daemon client keeps the session token in `daemonToken`, under `mu`.
    class TokenSlot final : public DaemonTokenSlot {
    public:
        explicit TokenSlot(App& app) : app_(app) {}
        std::string load() const override;
        void store(std::string token) override;

    private:
        App& app_;
    };

    // A running polling task and the way to stop it.
    struct PollTask {
        std::stop_source cancel;
        std::shared_ptr<std::atomic<bool>> finished;
        std::jthread thread;
    };

    // One consistent copy of where an operation goes.
    struct Destination {
        std::string apiBase;
        std::string relayIP;
        std::string publicIP;
    };
    class OperationGuard;

    void waitForStartup();
    void beginPublicIpLookup();
    std::mutex& mu() { return shared_->mu; }
    void emit(std::string_view name, const nlohmann::json& data);
    const std::shared_ptr<HttpTransport>& http() const { return httpClient_; }
    HelloOptions helloOptions() const { return HelloOptions{deps_.helloPort, deps_.helloGap}; }

    // Session operations.
    bool takeOperationGuard();
    // The start that creating and joining share: startup and the public IP awaited, the one-operation
    // guard taken into `guard` and the daemon checked. The failure to return when the operation cannot
    // go on; `notResponding` is each operation's own words for a daemon that does not answer.
    std::optional<ResultadoConexion> beginOperation(std::optional<OperationGuard>& guard,
                                                    const std::stop_token& closing, std::string_view notResponding);
    void emitStep(std::string_view step);
    // `player` states direct paths with this computer's local addresses when the setting allows them
    // and the daemon takes them.
    void offerDirectPaths(JugadorReq& player);
    // The relay a create or join reply placed the room on, when it names one; the server's own
    // otherwise.
    static std::string relayFor(const Destination& destination, const std::string& placed);
    Destination currentDestination();

    // The session's tunnel as the daemon was asked for it: what raising it again needs.
    struct SessionTunnel {
        std::string virtualIP;
        RelayHello relay;
        // False for a session taken over from an earlier run of the program, whose private key only the
        // daemon's tunnel holds: a tunnel lost then cannot be raised again.
        bool keyHeld = true;
    };
    // A room registered on the service, and how that is undone: the host closes the room with its admin
    // token, a client leaves it with its key.
    struct Registration {
        std::string apiBase;
        std::string code;
        std::string_view role;
        std::string adminToken;  // the host's; empty for a client
        std::string pubkey;      // a client's; empty for the host
    };
    // Filled with the room code.
    using AbandonedLine = fmt::format_string<std::string_view>;
    // Filled with the room code and the daemon's error.
    using UpFailureLine = fmt::format_string<std::string_view, std::string_view>;
    // The tail that creating and joining share: hellos to the relay from the tunnel's port, then the
    // daemon's "/up". When the program is closing, `abandonedLine` is logged and the registration
    // undone; when "/up" fails, `failureLine` is logged, the tunnel is taken down and the registration
    // undone. Either way the error is the user's text.
    Result<SessionTunnel> raiseTunnelOrUndo(const Registration& registration, const std::stop_token& closing,
                                            AbandonedLine abandonedLine, const std::string& relayIP,
                                            const std::string& virtualIP, const std::string& udpToken,
                                            UpFailureLine failureLine);
    void undoRegistration(const Registration& registration);
    // `ownKey`: the member's public key in the room (pubKey_ unless the session is taken over).
    std::stop_source recordSession(std::string apiBase, std::string code, std::string virtualIP, std::string userName,
                                   std::string_view role, std::string adminToken, std::string ownKey);
    void takeDownFailedTunnel();
    void limpiarSalaFallida(const std::string& apiBase, const std::string& code, const std::string& adminToken,
                            const std::string& pubkey);
    // desconectar's work. A polling task passes its own cancel token as `task`: once that task has been
    // cancelled its session is over, and it must not end a newer one.
    nlohmann::json endSession(bool notify, const std::string& reason, const std::stop_token* task);

    // The polling task's watch over the daemon's tunnel.
    struct TunnelWatch {
        SessionTunnel tunnel;
        int failures = 0;  // checks in a row without a usable answer
        Clock::TimePoint nextCheck;
    };

    // Room polling. `initialKeys`: the peers the daemon was already given (a join's host).
    void startPolling(std::stop_source cancel, std::string code, std::string relayEndpoint, bool client,
                      std::vector<std::string> initialKeys, SessionTunnel tunnel);
    void buclePolling(std::stop_token cancel, const std::string& code, const std::string& relayEndpoint, bool client,
                      TunnelWatch tunnelWatch);
    // Raises the tunnel again when the daemon has lost it (a restarted daemon has none), so that every
    // member is handed anew; ends the session when that fails or the daemon stays silent. True when
    // the tunnel was raised again.
    bool checkTunnel(const std::stop_token& cancel, TunnelWatch& tunnelWatch);
    // `changes` in: the room's change counter to watch ("cambios"), or none for a plain read; out: the
    // counter of a room state read now, or none when the server offers no watch or gave no room state.
    bool refrescarSalaCompleta(const std::stop_token& cancel, const std::string& code, const std::string& relayEndpoint,
                               bool client, std::optional<std::uint64_t>& changes);
    void stopAllPolling();

    // Session records (session_resume.cpp). Kept before a new session is recorded, so that its end,
    // whenever it comes, removes the file.
    void keepSessionRecord(const SessionRecord& record);
    // At startup: the session a record names goes on while the daemon still holds a tunnel; otherwise
    // the record is removed.
    void resumeSession();

    // A member of a room state as the daemon is given it.
    struct RoomPeer {
        std::string pubkey;
        std::string endpoint;
        std::string virtualIP;
        std::string_view notice;  // logged before it is handed
        // Where the daemon may try it directly; none unless this session, the service and the member
        // all take direct paths.
        std::vector<std::string> candidates;
    };
    // The daemon's peers of a session (daemon_peers.cpp).
    struct DaemonPeers {
        // The keys the daemon was given and has not confirmed removed, each with the candidates it was
        // given with: other candidates in a later state hand the member again.
        std::unordered_map<std::string, std::vector<std::string>> given;
        // Expulsions the service accepted: a room state read before one may still list the member.
        std::uint64_t expulsions = 0;
        // Each expelled key with the number of its expulsion: a state read before it hands that key to
        // nobody, even when the expulsion lands while the state's other peers are being handed.
        std::unordered_map<std::string, std::uint64_t> expelledAt;
    };
    // Makes the daemon's peers those of `members`, a room state whose read began when
    // `expulsionsBefore` expulsions had been accepted; this member's key is never handed.
    void syncDaemonPeers(const std::stop_token& cancel, const std::vector<RoomPeer>& members, const std::string& ownKey,
                         std::uint64_t expulsionsBefore);
    // Sends the page "sala:rutas" with the path the daemon's "/routes" shows for each of `peers` but
    // this member; nothing when the daemon gives no report.
    void reportRoutes(const std::stop_token& cancel, const std::vector<RoomPeer>& peers, const std::string& ownKey);
    // Marks each member online or not from the daemon's peers; this member is online while the session is.
    void markOnline(std::vector<EstadoPeer>& members);
    // Takes an expelled member off the daemon at once; `session` is the session's cancel token.
    void removeExpelledPeer(const std::string& pubkey, const std::stop_token& session);

    const AppDependencies deps_;
    const ServerList servers_;
    std::shared_ptr<Shared> shared_;

    // Page calls wait for startup to have set the fields below; shutdown waits for a create or join
    // under way, so that the session it may record is ended too. Both wait on `stateCv_` with `mu`.
    bool started_ = false;           // mu
    bool shuttingDown_ = false;      // mu: shutdown has begun; no new create or join
    std::stop_source shutdownStop_;  // requested when shutdown begins; cancels the waits of a create or join
    std::condition_variable stateCv_;
    EventEmitter ctx_;                           // mu
    std::string localIP_;                        // set once
    KeyPair keys_;                               // set once: privKey and its public key
    std::string pubKey_;                         // set once
    const SessionRecordFile sessionRecord_;
    std::shared_ptr<HttpTransport> httpClient_;  // set once
    std::unique_ptr<DaemonClient> daemon_;       // set once
    TokenSlot tokenSlot_{*this};

    // Guarded by mu.
    bool sesionActiva_ = false;
    bool enProgreso_ = false;
    std::string codigoActual_;
    std::string pubKeyActual_;  // the session's own key in the room
    std::string virtualIPActual_;
    std::string nombreActual_;
    std::string rol_;
    std::string adminToken_;
    std::optional<std::stop_source> cancelPoll_;
    std::string apiBase_;
    // The base URL the session's room lives on. It equals apiBase_ while a session is active, except
    // when the server was switched while the create or join was under way: the room stays where it was made.
    std::string sessionApiBase_;
    std::string daemonToken_;
    std::string relayIP_;
    std::string serverBootID_;
    std::string servidorActual_;
    // This member stated in its record that it takes direct paths (the setting allows them and the
    // daemon takes them).
    bool directSession_ = false;
    std::vector<PollTask> pollTasks_;
    DaemonPeers daemonPeers_;
    // Orders a tunnel raised again by the polling task before the "/down" of its session's end, so
    // that no tunnel outlives the session. Taken without `mu` held; `mu` may be taken inside it.
    std::mutex tunnelMu_;
    // Last: stopped and joined first when App goes.
    std::jthread ipLookup_;
};

}  // namespace quintarel::gui
