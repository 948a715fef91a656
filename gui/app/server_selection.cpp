#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/servers/relay_endpoint.h"

namespace quintarel::gui {

// `mu` stays held across the relay lookup, so no operation sees one server's base URL with the
// other's relay endpoint.
nlohmann::json App::CambiarServidor(const std::string& serverId) {
    waitForStartup();
    std::lock_guard lock(mu());
    if (sesionActiva_) {
        return {{"ok", false}, {"error", kSwitchDuringSession}};
    }
    // The room being made would be registered on one server and looked after on the other.
    if (enProgreso_) {
        return {{"ok", false}, {"error", kSwitchDuringOperation}};
    }
    auto baseURL = deps_.baseURLForServer(servers_, serverId);
    if (!baseURL) {
        return {{"ok", false}, {"error", kInvalidServer}};
    }
    apiBase_ = *baseURL;
    servidorActual_ = serverId;
    relayIP_ = obtenerRelayIP(apiBase_, *deps_.resolver);
    logf("[Servidor] Cambiado a {} (API: {}, Relay: {})", serverId, apiBase_, relayIP_);
    return {{"ok", true}, {"api_base", apiBase_}, {"relay_ip", relayIP_}, {"server", serverId}};
}

}  // namespace quintarel::gui
