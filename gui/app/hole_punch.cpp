#include "gui/app/hole_punch.h"

#include "common/logger.h"
#include "gui/app/platform/udp.h"
#include "gui/app/udp_destination.h"
#include "gui/protocol/hello.h"

#include <thread>

namespace quintarel::gui {

std::string perforarCGNAT(std::string_view /*apiBase*/, const std::string& relayEndpoint, std::string_view code,
                          std::string_view role, std::string_view pubkey, std::string_view udpToken,
                          NameResolver& resolver, const HelloOptions& options) {
    auto relay = resolveUdpDestination(relayEndpoint, resolver);
    if (!relay) {
        logf("[CGNAT] Error resolviendo dirección: {}", relay.error());
        return relayEndpoint;
    }
    auto socket = platform::UdpSocket::bind(platform::familyOf(*relay), options.port);
    if (!socket) {
        logf("[CGNAT] Puerto {} ocupado, usando puerto efímero: {}", options.port, socket.error());
        socket = platform::UdpSocket::bind(platform::familyOf(*relay), 0);
        if (!socket) {
            logf("[CGNAT] Error creando socket: {}", socket.error());
            return relayEndpoint;
        }
    }

    const std::string hello = helloDatagram(code, role, pubkey, udpToken);
    for (int i = 0; i < kHelloCount; ++i) {
        (void)socket->sendTo(*relay, hello);  // a lost hello only costs the mapping; the tunnel still starts
        std::this_thread::sleep_for(options.gap);
    }
    logf("[CGNAT] HELLO enviado a {} desde puerto {}", relayEndpoint, socket->localPort().value_or(0));
    socket->close();
    return relayEndpoint;
}

std::string elegirEndpoint(const std::string& relayEndpoint, const jugadorServidor& /*player*/) {
    logf("[DEBUG] Usando relay (público): {}", relayEndpoint);
    return relayEndpoint;
}

}  // namespace quintarel::gui
