// Whether each member is online, from the daemon's tunnel: a peer that completed a handshake within the
// last 180 s is online. WireGuard starts a new handshake every two minutes while traffic flows (the
// daemon's peers send keepalives, so an idle link flows too) and refuses a session's keys after 180 s,
// so a peer silent longer than that has no working session with this computer. Every path goes
// through the relay today. An online member's delay is the round trip the tunnel timed at its last
// handshake, rounded to the millisecond (at least 1).
#include "gui/app/app.h"

#include <algorithm>
#include <chrono>

namespace quintarel::gui {
namespace {

constexpr std::chrono::seconds kHandshakeFresh{180};
constexpr std::string_view kRelayPath = "relay";

}  // namespace

void App::markOnline(std::vector<EstadoPeer>& members) {
    const auto activity = daemon_->peerActivity();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(deps_.wallClock().time_since_epoch());
    for (auto& member : members) {
        if (member.EsYo) {
            member.EnLinea = true;
            continue;
        }
        member.Ruta = std::string(kRelayPath);
        bool online = false;
        if (activity) {
            const auto peer = activity->find(member.Pubkey);
            online = peer != activity->end() && peer->second.lastHandshakeSec > 0 &&
                     now - std::chrono::seconds(peer->second.lastHandshakeSec) < kHandshakeFresh;
            if (online && peer->second.roundTripUsec) {
                member.LatenciaMs = std::max<std::int64_t>(1, (*peer->second.roundTripUsec + 500) / 1000);
            }
        }
        member.EnLinea = online;
    }
}

}  // namespace quintarel::gui
