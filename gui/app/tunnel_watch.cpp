// The session's tunnel while the room lasts. A daemon that restarts (an update, a service manager's
// restart, a crash) comes back without a tunnel, and the room's traffic would stop without a word.
// The polling task asks the daemon about its tunnel once a period:
//  - a tunnel: nothing to do;
//  - none: "/up" again with the session's virtual IP, key and relay hello, then every member is handed
//    anew at the refresh that follows; when the daemon refuses, the session ends with a sentence;
//  - no usable answer five times in a row: the session ends with a sentence (the daemon is gone).
// A session taken over from an earlier run (session_resume.cpp) has no private key to raise it with:
// a lost tunnel ends it with the same sentence.
// A session ended here leaves the room on the service as a leave does: the service still answers, and
// the others would otherwise keep a member (or a host) that can no longer be reached.
#include "gui/app/app.h"

#include "common/encoding.h"
#include "common/logger.h"

namespace quintarel::gui {
namespace {

constexpr int kDaemonFailuresAtMost = 5;

constexpr std::string_view kTunnelNotRecovered =
    "El servicio Quintarel de este equipo se reinició y no se pudo volver a abrir el túnel. Vuelve a crear o "
    "unirte a la sala.";
constexpr std::string_view kDaemonLost =
    "Se ha perdido la conexión con el servicio Quintarel de este equipo. Comprueba que está en marcha y vuelve a "
    "crear o unirte a la sala.";

}  // namespace

bool App::checkTunnel(const std::stop_token& cancel, TunnelWatch& tunnelWatch) {
    switch (daemon_->tunnelState()) {
    case TunnelState::up:
        tunnelWatch.failures = 0;
        return false;
    case TunnelState::unknown:
        if (++tunnelWatch.failures >= kDaemonFailuresAtMost) {
            logf("[ERROR] El daemon no responde tras {} intentos. Desconectando.", tunnelWatch.failures);
            endSession(true, std::string(kDaemonLost), &cancel);
        }
        return false;
    case TunnelState::none:
        tunnelWatch.failures = 0;
        break;
    }
    if (!tunnelWatch.tunnel.keyHeld) {
        logf("[ERROR] El daemon ya no tiene el túnel de la sesión recuperada, cuya clave no tiene este programa.");
        endSession(true, std::string(kTunnelNotRecovered), &cancel);
        return false;
    }

    UpStatus up;
    {
        // The session's end sends its "/down" under this lock too, after it has cancelled this task: a
        // tunnel raised here is either never raised or taken down by that "/down".
        std::lock_guard order(tunnelMu_);
        if (cancel.stop_requested()) {
            return false;
        }
        logf("[INFO] El daemon ya no tiene el túnel (¿se reinició?). Levantándolo de nuevo.");
        const SessionTunnel& tunnel = tunnelWatch.tunnel;
        up = daemon_->activarDaemon(tunnel.virtualIP, toHex(keys_.privateKey), tunnel.relay);
    }
    if (!up) {
        logf("[ERROR] No se pudo levantar de nuevo el túnel: {}", up.error().text);
        endSession(true, std::string(kTunnelNotRecovered), &cancel);
        return false;
    }
    {
        // A new tunnel has no peers: the refresh that follows hands every member again.
        std::lock_guard lock(mu());
        if (!cancel.stop_requested()) {
            daemonPeers_.given.clear();
        }
    }
    logf("[INFO] Túnel levantado de nuevo; se vuelven a añadir los miembros de la sala.");
    return true;
}

}  // namespace quintarel::gui
