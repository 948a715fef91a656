// Whether each member is online, from the daemon's tunnel: a peer that completed a handshake within the
// last 180 s is online. WireGuard starts a new handshake every two minutes while traffic flows (the
// daemon's peers send keepalives, so an idle link flows too) and refuses a session's keys after 180 s,
// so a peer silent longer than that has no working session with this computer. Every path goes
// through the relay today.
#include "gui/app/app.h"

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
        }
        member.EnLinea = online;
    }
}

}  // namespace quintarel::gui
