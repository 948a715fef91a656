// Creating and joining a room. Both operations run on the page call's thread:
//  1. wait for startup, then for the public IP (before the guard, so both of two overlapping calls wait);
//  2. take the one-operation guard, released on every way out;
//  3. daemon alive? -> request to the coordination service -> checked reply;
//  4. hellos to the relay from the tunnel's port, then the daemon brings the tunnel up; if it fails,
//     the registration on the service is undone in one place (limpiarSalaFallida);
//  5. the session is recorded in one hold of `mu`, then its polling task starts.
// Closing the program (beginShutdown) abandons the waits before the tunnel: the public IP, "/ping" and
// the request to the service; a registration it already got is undone. "/up" is never abandoned: the
// daemon would finish it anyway, and the session it gives is ended by the shutdown hook.
// Requests, hellos and daemon calls run with `mu` released. The base URL and relay endpoint are taken
// in one hold, so the room, its hellos, its clean-up and the session's later requests all go to one
// server, even when the server is switched while the operation runs.
#include "gui/app/app.h"
#include "gui/app/local_addresses.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "gui/app/hole_punch.h"
#include "gui/daemon/up_cause_sentence.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/hello.h"
#include "gui/protocol/replies.h"
#include "gui/servers/relay_endpoint.h"

#include <algorithm>
#include <cctype>

namespace quintarel::gui {
namespace {

ResultadoConexion failure(std::string_view text) {
    return ResultadoConexion{.OK = false, .Codigo = {}, .VirtualIP = {}, .Error = std::string(text)};
}

// What the user reads; the technical cause goes to the log beside it.
constexpr std::string_view kNoServer =
    "No se pudo contactar con el servidor. Comprueba tu conexión a Internet e inténtalo de nuevo.";
constexpr std::string_view kUnreadableReply =
    "El servidor respondió de una forma inesperada. Inténtalo de nuevo dentro de unos minutos.";
constexpr std::string_view kClosing = "El programa se está cerrando.";
constexpr std::string_view kTokenUnreadable = "Este usuario no puede leer la clave del servicio de red de Quintarel.";
constexpr std::string_view kTunnelFailed =
    "No se pudo abrir el túnel en este equipo. Comprueba que el servicio Quintarel está en marcha e inténtalo "
    "de nuevo.";

// A refusal of the service (another status than 200) carries the service's own words and is shown as
// it is; an answer that cannot be read is told as a sentence, its reason logged.
template <typename Reply>
ResultadoConexion replyFailure(std::string_view operation, int status, const Result<Reply>& read) {
    if (status != 200) {
        return failure(read.error());
    }
    logf("[ERROR] Respuesta de {} no válida: {}", operation, read.error());
    return failure(kUnreadableReply);
}

HttpRequest postPlayer(std::string url, const JugadorReq& player, std::stop_token cancel) {
    HttpRequest request;
    request.cancel = std::move(cancel);
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/json");
    request.body = encodeJugadorReq(player);
    return request;
}

std::string normalizedCode(std::string_view code) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = code.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    std::string out(code.substr(first, code.find_last_not_of(space) - first + 1));
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

}  // namespace

// Releases the one-operation guard as the last act of an operation, on every way out.
class App::OperationGuard {
public:
    explicit OperationGuard(App& app) : app_(app) {}
    ~OperationGuard() {
        {
            std::lock_guard lock(app_.mu());
            app_.enProgreso_ = false;
        }
        app_.stateCv_.notify_all();
    }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;

private:
    App& app_;
};

bool App::takeOperationGuard() {
    std::lock_guard lock(mu());
    if (sesionActiva_ || enProgreso_ || shuttingDown_) {
        return false;
    }
    enProgreso_ = true;
    return true;
}

void App::emitStep(std::string_view step) {
    emit(kRoomProgressEvent, {{"paso", step}});
}

std::string App::relayFor(const Destination& destination, const std::string& placed) {
    if (placed.empty()) {
        return destination.relayIP;
    }
    if (!isPlaceableRelay(placed, destination.relayIP)) {
        logf("[WARN] [Servidor] Relay de la sala no admitido ({}); se usa {}", placed, destination.relayIP);
        return destination.relayIP;
    }
    logf("[Servidor] La sala usa el relay {}", placed);
    return placed;
}

void App::offerDirectPaths(JugadorReq& player) {
    if (!deps_.settings.directPaths) {
        logf("[INFO] Conexiones directas desactivadas: todo va por el servidor");
        return;
    }
    if (!daemon_->takesDirectPaths()) {
        return;
    }
    player.Direct = true;
    player.LocalAddresses = directLocalAddresses(localIP_, kTunnelPort);
}

App::Destination App::currentDestination() {
    std::lock_guard lock(mu());
    return Destination{apiBase_, relayIP_, shared_->myPublicIP};
}

std::optional<ResultadoConexion> App::beginOperation(std::optional<OperationGuard>& guard,
                                                     const std::stop_token& closing, std::string_view notResponding) {
    waitForStartup();
    esperarIP();
    if (!takeOperationGuard()) {
        return failure("Operación en curso.");
    }
    guard.emplace(*this);

    emitStep(kServiceStep);
    if (!daemon_->checkDaemon(closing)) {
        return failure(closing.stop_requested() ? kClosing : notResponding);
    }
    // The service answers "/ping" to anyone, but takes commands only with its token, which only the
    // users it allows may read: found out here, before a room is registered for nothing.
    if (!daemon_->leerTokenDaemon()) {
        return failure(kTokenUnreadable);
    }
    return std::nullopt;
}

ResultadoConexion App::CrearMundo(const std::string& userName) {
    std::optional<OperationGuard> guard;
    const std::stop_token closing = shutdownStop_.get_token();
    if (auto refused = beginOperation(guard, closing, "El motor Quintarel no responde.")) {
        return *refused;
    }
    const Destination destination = currentDestination();
    JugadorReq player = makeJugadorReq(pubKey_, userName, localIP_, destination.publicIP);
    offerDirectPaths(player);
    logf("[DEBUG] Creando sala en {}/crear", destination.apiBase);
    emitStep(kRoomStep);

    auto answer = http()->send(postPlayer(createURL(destination.apiBase), player, closing));
    if (closing.stop_requested() && !answer) {
        logf("[INFO] Creación de sala abandonada al cerrar el programa");
        return failure(kClosing);
    }
    if (!answer) {
        logf("[ERROR] Error al llamar a /crear: {}", answer.error());
        return failure(kNoServer);
    }
    logf("[DEBUG] Respuesta del servidor (código {}): {}", answer->status, withTokensHidden(answer->body));
    auto room = readCreateReply(answer->status, answer->body);
    if (!room) {
        return replyFailure("/crear", answer->status, room);
    }

    const Registration registration{destination.apiBase, room->codigo, kRoleHost, room->adminToken, ""};
    auto tunnel = raiseTunnelOrUndo(
        registration, closing,
        "[INFO] Creación de la sala {} abandonada al cerrar el programa; se cierra en el servidor",
        relayFor(destination, room->relay), room->virtualIP, room->udpToken,
        "[ERROR] Fallo activando el daemon tras crear la sala {}: {}. Limpiando sala en el servidor...");
    if (!tunnel) {
        return failure(tunnel.error());
    }

    keepSessionRecord({destination.apiBase, room->codigo, std::string(kRoleHost), room->adminToken, room->udpToken,
                       room->virtualIP, userName, pubKey_, tunnel->relay.endpoint});
    std::stop_source poll = recordSession(destination.apiBase, room->codigo, room->virtualIP, userName, kRoleHost,
                                          room->adminToken, pubKey_);
    {
        std::lock_guard lock(mu());
        directSession_ = player.Direct;
    }
    startPolling(std::move(poll), room->codigo, tunnel->relay.endpoint, false, {}, *tunnel);
    logf("[INFO] Sala creada con éxito: {}, VIP: {}", room->codigo, room->virtualIP);
    return ResultadoConexion{.OK = true, .Codigo = room->codigo, .VirtualIP = room->virtualIP, .Error = {}};
}

ResultadoConexion App::UnirseAMundo(const std::string& givenCode, const std::string& userName) {
    std::optional<OperationGuard> guard;
    const std::stop_token closing = shutdownStop_.get_token();
    if (auto refused = beginOperation(guard, closing, "Motor Quintarel no responde.")) {
        return *refused;
    }
    const std::string code = normalizedCode(givenCode);
    const Destination destination = currentDestination();
    JugadorReq player = makeJugadorReq(pubKey_, userName, localIP_, destination.publicIP);
    offerDirectPaths(player);
    logf("[DEBUG] Uniendo a sala {} en {}/unirse", code, destination.apiBase);
    emitStep(kRoomStep);

    auto answer = http()->send(postPlayer(joinURL(destination.apiBase, code), player, closing));
    if (closing.stop_requested() && !answer) {
        logf("[INFO] Unión a la sala {} abandonada al cerrar el programa", code);
        return failure(kClosing);
    }
    if (!answer) {
        logf("[ERROR] Error al llamar a /unirse: {}", answer.error());
        return failure(kNoServer);
    }
    logf("[DEBUG] Respuesta del servidor (código {}): {}", answer->status, withTokensHidden(answer->body));
    auto room = readJoinReply(answer->status, answer->body);
    if (!room) {
        return replyFailure("/unirse", answer->status, room);
    }

    const Registration registration{destination.apiBase, code, kRoleClient, "", pubKey_};
    auto tunnel = raiseTunnelOrUndo(
        registration, closing,
        "[INFO] Unión a la sala {} abandonada al cerrar el programa; se sale de ella en el servidor",
        relayFor(destination, room->relay), room->virtualIP, room->udpToken,
        "[ERROR] Fallo activando el daemon tras unirse a la sala {}: {}. Saliendo de la sala en el servidor...");
    if (!tunnel) {
        return failure(tunnel.error());
    }

    keepSessionRecord({destination.apiBase, code, std::string(kRoleClient), "", room->udpToken, room->virtualIP,
                       userName, pubKey_, tunnel->relay.endpoint});
    std::stop_source poll =
        recordSession(destination.apiBase, code, room->virtualIP, userName, kRoleClient, "", pubKey_);
    {
        std::lock_guard lock(mu());
        directSession_ = player.Direct;
    }

    jugadorServidor host = normalizarJugador(room->host, kRoleHost);
    std::string hostEndpoint = elegirEndpoint(tunnel->relay.endpoint, host);
    logf("[DEBUG] Host endpoint elegido: {}", hostEndpoint);
    // A host the daemon refused is not known yet: the first refresh hands it again.
    std::vector<std::string> known;
    if (daemon_->agregarPeerDaemon(host.Pubkey, hostEndpoint, host.VirtualIP)) {
        known.push_back(host.Pubkey);
    }

    startPolling(std::move(poll), code, tunnel->relay.endpoint, true, std::move(known), *tunnel);
    logf("[INFO] Cliente unido a sala {}, VIP: {}", code, room->virtualIP);
    return ResultadoConexion{.OK = true, .Codigo = code, .VirtualIP = room->virtualIP, .Error = {}};
}

Result<App::SessionTunnel> App::raiseTunnelOrUndo(const Registration& registration, const std::stop_token& closing,
                                                  AbandonedLine abandonedLine, const std::string& relayIP,
                                                  const std::string& virtualIP, const std::string& udpToken,
                                                  UpFailureLine failureLine) {
    if (closing.stop_requested()) {
        logf(abandonedLine, std::string_view(registration.code));
        undoRegistration(registration);
        return std::unexpected(std::string(kClosing));
    }
    emitStep(kTunnelStep);
    const std::string endpoint = perforarCGNAT(registration.apiBase, relayIP, registration.code, registration.role,
                                               pubKey_, udpToken, *deps_.resolver, helloOptions());
    const RelayHello relay{endpoint, helloDatagram(registration.code, registration.role, pubKey_, udpToken)};
    if (auto up = daemon_->activarDaemon(virtualIP, toHex(keys_.privateKey), relay); !up) {
        logf(failureLine, std::string_view(registration.code), std::string_view(up.error().text));
        takeDownFailedTunnel();
        undoRegistration(registration);
        // A cause the daemon named says what happened although the service answered.
        return std::unexpected(upCauseSentence(up.error().cause).value_or(std::string(kTunnelFailed)));
    }
    return SessionTunnel{virtualIP, relay};
}

void App::undoRegistration(const Registration& registration) {
    limpiarSalaFallida(registration.apiBase, registration.code, registration.adminToken, registration.pubkey);
}

std::stop_source App::recordSession(std::string apiBase, std::string code, std::string virtualIP, std::string userName,
                                    std::string_view role, std::string adminToken, std::string ownKey) {
    std::stop_source poll;
    std::lock_guard lock(mu());
    sesionActiva_ = true;
    sessionApiBase_ = std::move(apiBase);
    codigoActual_ = std::move(code);
    pubKeyActual_ = std::move(ownKey);
    virtualIPActual_ = std::move(virtualIP);
    nombreActual_ = std::move(userName);
    rol_ = role;
    adminToken_ = std::move(adminToken);
    cancelPoll_ = poll;
    daemonPeers_ = {};
    return poll;
}

// A failed "/up" may still have brought the tunnel up: the daemon can finish after the client's time
// limit, or fail after the adapter was made. "/down" leaves no tunnel without a session; the daemon
// runs it after the "/up", whose answer it would otherwise have waited for.
void App::takeDownFailedTunnel() {
    logf("[LIMPIEZA] Bajando el túnel tras el fallo de /up");
    daemon_->desactivarDaemon();
}

// Undoes a registration whose tunnel could not start: the host closes the room with its admin token,
// a client leaves it with its key. The admin token travels only in the query, which the transport's
// error texts leave out, so it never reaches a log line.
void App::limpiarSalaFallida(const std::string& apiBase, const std::string& code, const std::string& adminToken,
                             const std::string& pubkey) {
    HttpRequest request;
    request.method = "DELETE";
    if (!adminToken.empty()) {
        request.url = closeURL(apiBase, code, adminToken);
    } else if (!pubkey.empty()) {
        request.url = leaveURL(apiBase, code, pubkey);
    } else {
        return;
    }
    auto answer = http()->send(request);
    if (!answer) {
        logf("[WARN] No se pudo limpiar la sala huérfana {} en el servidor (quedará hasta que expire por tiempo): {}",
             code, answer.error());
        return;
    }
    logf("[LIMPIEZA] Sala {} limpiada en el servidor tras fallo local activando el daemon (status {})", code,
         answer->status);
}

}  // namespace quintarel::gui
