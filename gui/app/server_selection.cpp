#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/servers/relay_endpoint.h"

namespace quintarel::gui {

// `mu` stays held across the relay lookup, so no operation sees one server's base URL with the
// other's relay endpoint.
nlohmann::json App::CambiarServidor(const std::string& servidor) {
    waitForStartup();
    std::lock_guard lock(mu());
    if (sesionActiva_) {
        return {{"ok", false}, {"error", kCambioConSesionActiva}};
    }
    // The room being made would be registered on one server and looked after on the other.
    if (enProgreso_) {
        return {{"ok", false}, {"error", kCambioConOperacionEnCurso}};
    }
    auto baseURL = deps_.baseURLForServer(servers_, servidor);
    if (!baseURL) {
        return {{"ok", false}, {"error", kServidorNoValido}};
    }
    apiBase_ = *baseURL;
    servidorActual_ = servidor;
    relayIP_ = obtenerRelayIP(apiBase_, *deps_.resolver);
    logf("[Servidor] Cambiado a {} (API: {}, Relay: {})", servidor, apiBase_, relayIP_);
    return {{"ok", true}, {"api_base", apiBase_}, {"relay_ip", relayIP_}, {"server", servidor}};
}

}  // namespace quintarel::gui
