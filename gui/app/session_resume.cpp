#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/protocol/hello.h"
#include "gui/protocol/jugador.h"

#include <algorithm>
#include <array>

namespace quintarel::gui {

void App::keepSessionRecord(const SessionRecord& record) {
    if (auto saved = sessionRecord_.save(record); !saved) {
        logf("[WARN] No se pudo guardar la sesión para recuperarla tras un cierre inesperado: {}", saved.error());
    }
}

// The program may end without leaving (a crash, a kill): the daemon keeps the tunnel, with the key the
// other members know and its hellos to the relay, and the service keeps the room while its members
// read it. The next program goes on with that room and key, without the private key, which it never
// keeps; the first refresh tells whether the room is still there. It goes on only while the daemon's
// tunnel has the record's key (the daemon serves every user of the computer, and may since have raised
// another's tunnel) and only with a server of the settings, so that a record never sends the room's
// tokens elsewhere.
void App::resumeSession() {
    std::optional<SessionRecord> record = sessionRecord_.load();
    if (!record) {
        sessionRecord_.remove();
        return;
    }
    const bool configured =
        std::ranges::any_of(std::array{servers_.primaryHost, servers_.secondaryAddr}, [&](const std::string& server) {
            return deps_.baseURLForServer(servers_, server) == record->apiBase;
        });
    if (!configured) {
        logf(
            "[WARN] La sesión guardada de la sala {} es de un servidor que no está en la configuración: se "
            "empieza sin sesión",
            record->code);
        sessionRecord_.remove();
        return;
    }
    if (daemon_->tunnelPublicKey() != record->pubkey) {
        logf("[INFO] La sesión de la sala {} no sigue en este equipo: se empieza sin sesión", record->code);
        sessionRecord_.remove();
        return;
    }
    const bool client = record->role == kRoleClient;
    const std::string_view role = client ? kRoleClient : kRoleHost;
    const RelayHello relay{record->relayEndpoint, helloDatagram(record->code, role, record->pubkey, record->udpToken)};
    // The members the tunnel already has are not handed again.
    std::vector<std::string> known;
    if (auto peers = daemon_->peerActivity()) {
        for (const auto& entry : *peers) {
            known.push_back(entry.first);
        }
    }
    std::stop_source poll = recordSession(record->apiBase, record->code, record->virtualIP, record->name, role,
                                          record->adminToken, record->pubkey);
    startPolling(std::move(poll), record->code, record->relayEndpoint, client, std::move(known),
                 SessionTunnel{record->virtualIP, relay, false});
    logf("[INFO] Sesión recuperada tras un cierre inesperado: sala {} ({}), VIP: {}", record->code, role,
         record->virtualIP);
}

}  // namespace quintarel::gui
