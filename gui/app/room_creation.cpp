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

#include "common/encoding.h"
#include "common/logger.h"
#include "gui/app/hole_punch.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/hello.h"
#include "gui/protocol/replies.h"

#include <algorithm>
#include <cctype>

namespace quintarel::gui {
namespace {

ResultadoConexion fallo(std::string_view texto) {
    return ResultadoConexion{.OK = false, .Codigo = {}, .VirtualIP = {}, .Error = std::string(texto)};
}

// What the user reads; the technical cause goes to the log beside it.
constexpr std::string_view kSinServidor =
    "No se pudo contactar con el servidor. Comprueba tu conexión a Internet e inténtalo de nuevo.";
constexpr std::string_view kRespuestaIlegible =
    "El servidor respondió de una forma inesperada. Inténtalo de nuevo dentro de unos minutos.";
constexpr std::string_view kCerrando = "El programa se está cerrando.";
constexpr std::string_view kTunelFallido =
    "No se pudo abrir el túnel en este equipo. Comprueba que el servicio Quintarel está en marcha e inténtalo "
    "de nuevo.";

// A refusal of the service (another status than 200) carries the service's own words and is shown as
// it is; an answer that cannot be read is told as a sentence, its reason logged.
template <typename Respuesta>
ResultadoConexion falloDeRespuesta(std::string_view operacion, int status, const Result<Respuesta>& leida) {
    if (status != 200) {
        return fallo(leida.error());
    }
    logf("[ERROR] Respuesta de {} no válida: {}", operacion, leida.error());
    return fallo(kRespuestaIlegible);
}

HttpRequest postJugador(std::string url, const JugadorReq& jugador, std::stop_token cancel) {
    HttpRequest request;
    request.cancel = std::move(cancel);
    request.method = "POST";
    request.url = std::move(url);
    request.headers.set("Content-Type", "application/json");
    request.body = encodeJugadorReq(jugador);
    return request;
}

std::string normalizarCodigo(std::string_view codigo) {
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = codigo.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    std::string out(codigo.substr(first, codigo.find_last_not_of(space) - first + 1));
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
    if (sesionActiva_ || enProgreso_ || cerrando_) {
        return false;
    }
    enProgreso_ = true;
    return true;
}

void App::emitirPaso(std::string_view paso) {
    emit(kEventoSalaProgreso, {{"paso", paso}});
}

App::Destino App::destinoActual() {
    std::lock_guard lock(mu());
    return Destino{apiBase_, relayIP_, shared_->myPublicIP};
}

ResultadoConexion App::CrearMundo(const std::string& nombre) {
    waitForStartup();
    esperarIP();
    if (!takeOperationGuard()) {
        return fallo("Operación en curso.");
    }
    OperationGuard guard(*this);

    const std::stop_token cierre = cierre_.get_token();
    emitirPaso(kPasoServicio);
    if (!daemon_->checkDaemon(cierre)) {
        return fallo(cierre.stop_requested() ? kCerrando : "El motor Quintarel no responde.");
    }
    Destino destino = destinoActual();
    JugadorReq jugador = nuevoJugadorReq(pubKey_, nombre, localIP_, destino.publicIP);
    logf("[DEBUG] Creando sala en {}/crear", destino.apiBase);
    emitirPaso(kPasoSala);

    auto answer = http()->send(postJugador(createURL(destino.apiBase), jugador, cierre));
    if (cierre.stop_requested() && !answer) {
        logf("[INFO] Creación de sala abandonada al cerrar el programa");
        return fallo(kCerrando);
    }
    if (!answer) {
        logf("[ERROR] Error al llamar a /crear: {}", answer.error());
        return fallo(kSinServidor);
    }
    logf("[DEBUG] Respuesta del servidor (código {}): {}", answer->status, ocultarTokens(answer->body));
    auto sala = leerRespuestaCrear(answer->status, answer->body);
    if (!sala) {
        return falloDeRespuesta("/crear", answer->status, sala);
    }

    if (cierre.stop_requested()) {
        logf("[INFO] Creación de la sala {} abandonada al cerrar el programa; se cierra en el servidor", sala->codigo);
        limpiarSalaFallida(destino.apiBase, sala->codigo, sala->adminToken, "");
        return fallo(kCerrando);
    }
    emitirPaso(kPasoTunel);
    std::string endpoint = perforarCGNAT(destino.apiBase, destino.relayIP, sala->codigo, kRolHost, pubKey_,
                                         sala->udpToken, helloOptions());

    const RelayHello relay{endpoint, helloDatagram(sala->codigo, kRolHost, pubKey_, sala->udpToken)};
    if (auto up = daemon_->activarDaemon(sala->virtualIP, toHex(keys_.privateKey), relay); !up) {
        logf("[ERROR] Fallo activando el daemon tras crear la sala {}: {}. Limpiando sala en el servidor...",
             sala->codigo, up.error());
        bajarTunelFallido();
        limpiarSalaFallida(destino.apiBase, sala->codigo, sala->adminToken, "");
        return fallo(kTunelFallido);
    }

    std::stop_source poll =
        recordSession(destino.apiBase, sala->codigo, sala->virtualIP, nombre, kRolHost, sala->adminToken);
    startPolling(std::move(poll), sala->codigo, endpoint, false, {}, TunelSesion{sala->virtualIP, relay});
    logf("[INFO] Sala creada con éxito: {}, VIP: {}", sala->codigo, sala->virtualIP);
    return ResultadoConexion{.OK = true, .Codigo = sala->codigo, .VirtualIP = sala->virtualIP, .Error = {}};
}

ResultadoConexion App::UnirseAMundo(const std::string& codigoDado, const std::string& nombre) {
    waitForStartup();
    esperarIP();
    if (!takeOperationGuard()) {
        return fallo("Operación en curso.");
    }
    OperationGuard guard(*this);

    const std::stop_token cierre = cierre_.get_token();
    emitirPaso(kPasoServicio);
    if (!daemon_->checkDaemon(cierre)) {
        return fallo(cierre.stop_requested() ? kCerrando : "Motor Quintarel no responde.");
    }
    const std::string codigo = normalizarCodigo(codigoDado);
    Destino destino = destinoActual();
    JugadorReq jugador = nuevoJugadorReq(pubKey_, nombre, localIP_, destino.publicIP);
    logf("[DEBUG] Uniendo a sala {} en {}/unirse", codigo, destino.apiBase);
    emitirPaso(kPasoSala);

    auto answer = http()->send(postJugador(joinURL(destino.apiBase, codigo), jugador, cierre));
    if (cierre.stop_requested() && !answer) {
        logf("[INFO] Unión a la sala {} abandonada al cerrar el programa", codigo);
        return fallo(kCerrando);
    }
    if (!answer) {
        logf("[ERROR] Error al llamar a /unirse: {}", answer.error());
        return fallo(kSinServidor);
    }
    logf("[DEBUG] Respuesta del servidor (código {}): {}", answer->status, ocultarTokens(answer->body));
    auto sala = leerRespuestaUnirse(answer->status, answer->body);
    if (!sala) {
        return falloDeRespuesta("/unirse", answer->status, sala);
    }

    if (cierre.stop_requested()) {
        logf("[INFO] Unión a la sala {} abandonada al cerrar el programa; se sale de ella en el servidor", codigo);
        limpiarSalaFallida(destino.apiBase, codigo, "", pubKey_);
        return fallo(kCerrando);
    }
    emitirPaso(kPasoTunel);
    std::string endpoint =
        perforarCGNAT(destino.apiBase, destino.relayIP, codigo, kRolCliente, pubKey_, sala->udpToken, helloOptions());

    const RelayHello relay{endpoint, helloDatagram(codigo, kRolCliente, pubKey_, sala->udpToken)};
    if (auto up = daemon_->activarDaemon(sala->virtualIP, toHex(keys_.privateKey), relay); !up) {
        logf("[ERROR] Fallo activando el daemon tras unirse a la sala {}: {}. Saliendo de la sala en el servidor...",
             codigo, up.error());
        bajarTunelFallido();
        limpiarSalaFallida(destino.apiBase, codigo, "", pubKey_);
        return fallo(kTunelFallido);
    }

    std::stop_source poll = recordSession(destino.apiBase, codigo, sala->virtualIP, nombre, kRolCliente, "");

    jugadorServidor host = normalizarJugador(sala->host, kRolHost);
    std::string hostEndpoint = elegirEndpoint(endpoint, host);
    logf("[DEBUG] Host endpoint elegido: {}", hostEndpoint);
    // A host the daemon refused is not known yet: the first refresh hands it again.
    std::vector<std::string> conocidos;
    if (daemon_->agregarPeerDaemon(host.Pubkey, hostEndpoint, host.VirtualIP)) {
        conocidos.push_back(host.Pubkey);
    }

    startPolling(std::move(poll), codigo, endpoint, true, std::move(conocidos), TunelSesion{sala->virtualIP, relay});
    logf("[INFO] Cliente unido a sala {}, VIP: {}", codigo, sala->virtualIP);
    return ResultadoConexion{.OK = true, .Codigo = codigo, .VirtualIP = sala->virtualIP, .Error = {}};
}

std::stop_source App::recordSession(std::string apiBase, std::string codigo, std::string virtualIP, std::string nombre,
                                    std::string_view rol, std::string adminToken) {
    std::stop_source poll;
    std::lock_guard lock(mu());
    sesionActiva_ = true;
    apiBaseSesion_ = std::move(apiBase);
    codigoActual_ = std::move(codigo);
    pubKeyActual_ = pubKey_;
    virtualIPActual_ = std::move(virtualIP);
    nombreActual_ = std::move(nombre);
    rol_ = rol;
    adminToken_ = std::move(adminToken);
    cancelPoll_ = poll;
    return poll;
}

// A failed "/up" may still have brought the tunnel up: the daemon can finish after the client's time
// limit, or fail after the adapter was made. "/down" leaves no tunnel without a session; the daemon
// runs it after the "/up", whose answer it would otherwise have waited for.
void App::bajarTunelFallido() {
    logf("[LIMPIEZA] Bajando el túnel tras el fallo de /up");
    daemon_->desactivarDaemon();
}

// Undoes a registration whose tunnel could not start: the host closes the room with its admin token,
// a client leaves it with its key. The admin token travels only in the query, which the transport's
// error texts leave out, so it never reaches a log line.
void App::limpiarSalaFallida(const std::string& apiBase, const std::string& codigo, const std::string& adminToken,
                             const std::string& pubkey) {
    HttpRequest request;
    request.method = "DELETE";
    if (!adminToken.empty()) {
        request.url = closeURL(apiBase, codigo, adminToken);
    } else if (!pubkey.empty()) {
        request.url = leaveURL(apiBase, codigo, pubkey);
    } else {
        return;
    }
    auto answer = http()->send(request);
    if (!answer) {
        logf("[WARN] No se pudo limpiar la sala huérfana {} en el servidor (quedará hasta que expire por tiempo): {}",
             codigo, answer.error());
        return;
    }
    logf("[LIMPIEZA] Sala {} limpiada en el servidor tras fallo local activando el daemon (status {})", codigo,
         answer->status);
}

}  // namespace quintarel::gui
