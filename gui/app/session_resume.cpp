#include "gui/app/app.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "gui/protocol/hello.h"
#include "gui/protocol/jugador.h"

#include <sodium.h>

namespace quintarel::gui {

void App::keepSessionRecord(const SessionRecord& record) {
    if (auto saved = sessionRecord_.save(record); !saved) {
        logf("[WARN] No se pudo guardar la sesión para recuperarla tras un cierre inesperado: {}", saved.error());
    }
}

// The host's program may end without leaving (a crash, a kill): the daemon keeps the tunnel, and with
// it the key the other members know, and the service keeps the room while its members read it. A new
// program that finds the record goes on with that key and room; the first refresh tells whether the
// room is still there.
void App::resumeSession() {
    std::optional<SessionRecord> record = sessionRecord_.load();
    if (!record) {
        sessionRecord_.remove();
        return;
    }
    std::optional<Key> key = daemon_->tunnelPrivateKey();
    const bool sameTunnel = key && toBase64(publicKeyFor(*key)) == record->pubkey;
    if (!sameTunnel) {
        if (key) {
            sodium_memzero(key->data(), key->size());
        }
        logf("[INFO] La sesión de la sala {} no sigue en este equipo: se empieza sin sesión", record->code);
        sessionRecord_.remove();
        return;
    }
    keys_.privateKey = *key;
    keys_.publicKey = publicKeyFor(keys_.privateKey);
    sodium_memzero(key->data(), key->size());
    pubKey_ = record->pubkey;

    const bool client = record->role == kRoleClient;
    const std::string_view role = client ? kRoleClient : kRoleHost;
    const RelayHello relay{record->relayEndpoint, helloDatagram(record->code, role, pubKey_, record->udpToken)};
    // The members the tunnel already has are not handed again.
    std::vector<std::string> known;
    if (auto peers = daemon_->peerActivity()) {
        for (const auto& [peer, activity] : *peers) {
            known.push_back(peer);
        }
    }
    std::stop_source poll =
        recordSession(record->apiBase, record->code, record->virtualIP, record->name, role, record->adminToken);
    startPolling(std::move(poll), record->code, record->relayEndpoint, client, std::move(known),
                 SessionTunnel{record->virtualIP, relay});
    logf("[INFO] Sesión recuperada tras un cierre inesperado: sala {} ({}), VIP: {}", record->code, role,
         record->virtualIP);
}

}  // namespace quintarel::gui
