#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/jugador.h"

namespace quintarel::gui {

nlohmann::json App::desconectar(bool notify, const std::string& reason) {
    return endSession(notify, reason, nullptr);
}

// The check-and-clear happens in one hold of `mu`, so of concurrent callers exactly one does the work.
nlohmann::json App::endSession(bool notify, const std::string& reason, const std::stop_token* task) {
    std::string code;
    std::string pubkey;
    std::string apiBase;
    {
        std::lock_guard lock(mu());
        if (!sesionActiva_ || (task != nullptr && task->stop_requested())) {
            return {{"ok", false}};
        }
        code = codigoActual_;
        pubkey = pubKeyActual_;
        apiBase = sessionApiBase_;
        if (cancelPoll_) {
            cancelPoll_->request_stop();
            cancelPoll_.reset();
        }
        sesionActiva_ = false;
        serverBootID_.clear();
    }
    sessionRecord_.remove();

    {
        // After a tunnel the polling task may be raising again (tunnel_watch.cpp).
        std::lock_guard order(tunnelMu_);
        daemon_->desactivarDaemon();
    }
    if (notify) {
        // Host and client alike leave with their key; the service closes the room when it is the host's.
        HttpRequest request;
        request.method = "DELETE";
        request.url = leaveURL(apiBase, code, pubkey);
        (void)http()->send(request);
    }
    if (!reason.empty()) {
        emit(kRoomClosedEvent, {{"motivo", reason}});
    }
    return {{"ok", true}};
}

nlohmann::json App::Desconectar() {
    waitForStartup();
    return desconectar(true, "");
}

// `mu` stays held across the request: the session cannot end or change while the host expels. Once the
// service has accepted, the member's key leaves the daemon at once, not at the next refresh (with `mu`
// released: the daemon client takes it for the token).
nlohmann::json App::ExpulsarCliente(const std::string& pubkey) {
    waitForStartup();
    std::stop_token session;
    {
        std::lock_guard lock(mu());
        if (!sesionActiva_) {
            return {{"ok", false}, {"error", "No hay sesión activa"}};
        }
        if (rol_ != kRoleHost) {
            return {{"ok", false}, {"error", "Solo el host puede expulsar"}};
        }
        if (adminToken_.empty()) {
            return {{"ok", false}, {"error", "No se tiene token de administrador"}};
        }
        HttpRequest request;
        request.method = "DELETE";
        request.url = expelURL(sessionApiBase_, codigoActual_, adminToken_, pubkey);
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
        // In the same hold as the answer: a refresh whose read began before it hands no peer.
        daemonPeers_.expelledAt[pubkey] = ++daemonPeers_.expulsions;
        session = cancelPoll_ ? cancelPoll_->get_token() : std::stop_token();
    }
    removeExpelledPeer(pubkey, session);
    return {{"ok", true}};
}

}  // namespace quintarel::gui
