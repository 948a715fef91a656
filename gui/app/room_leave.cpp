#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/jugador.h"

namespace quintarel::gui {

nlohmann::json App::desconectar(bool notificar, const std::string& motivo) {
    return terminarSesion(notificar, motivo, nullptr);
}

// The check-and-clear happens in one hold of `mu`, so of concurrent callers exactly one does the work.
// A polling task passes its own cancel token: once that task has been cancelled its session is over,
// and it must not end a newer one.
nlohmann::json App::terminarSesion(bool notificar, const std::string& motivo, const std::stop_token* tarea) {
    std::string codigo;
    std::string pubkey;
    std::string apiBase;
    {
        std::lock_guard lock(mu());
        if (!sesionActiva_ || (tarea != nullptr && tarea->stop_requested())) {
            return {{"ok", false}};
        }
        codigo = codigoActual_;
        pubkey = pubKeyActual_;
        apiBase = apiBaseSesion_;
        if (cancelPoll_) {
            cancelPoll_->request_stop();
            cancelPoll_.reset();
        }
        sesionActiva_ = false;
        serverBootID_.clear();
    }

    {
        // After a tunnel the polling task may be raising again (tunnel_watch.cpp).
        std::lock_guard order(tunelMu_);
        daemon_->desactivarDaemon();
    }
    if (notificar) {
        // Host and client alike leave with their key; the service closes the room when it is the host's.
        HttpRequest request;
        request.method = "DELETE";
        request.url = leaveURL(apiBase, codigo, pubkey);
        (void)http()->send(request);
    }
    if (!motivo.empty()) {
        emit(kEventoSalaCerrada, {{"motivo", motivo}});
    }
    return {{"ok", true}};
}

nlohmann::json App::Desconectar() {
    waitForStartup();
    return desconectar(true, "");
}

// `mu` stays held across the request: the session cannot end or change while the host expels.
nlohmann::json App::ExpulsarCliente(const std::string& pubkey) {
    waitForStartup();
    std::lock_guard lock(mu());
    if (!sesionActiva_) {
        return {{"ok", false}, {"error", "No hay sesión activa"}};
    }
    if (rol_ != kRolHost) {
        return {{"ok", false}, {"error", "Solo el host puede expulsar"}};
    }
    if (adminToken_.empty()) {
        return {{"ok", false}, {"error", "No se tiene token de administrador"}};
    }
    HttpRequest request;
    request.method = "DELETE";
    request.url = expelURL(apiBaseSesion_, codigoActual_, adminToken_, pubkey);
    auto answer = http()->send(request);
    if (!answer) {
        logf("[ERROR] Error al expulsar a {}: {}", shortKey(pubkey), answer.error());
        return {{"ok", false},
                {"error", "No se pudo contactar con el servidor para expulsar al usuario. Inténtalo de nuevo."}};
    }
    if (answer->status != 200) {
        logf("[ERROR] El servidor rechazó la expulsión de {} (status {})", shortKey(pubkey), answer->status);
        return {{"ok", false}, {"error", "Error en el servidor"}};
    }
    return {{"ok", true}};
}

}  // namespace quintarel::gui
