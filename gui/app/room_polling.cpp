// Room polling: one task per session.
//  1. One refresh at once, then one per tick of a ticker of `pollPeriod`; refreshes never overlap and
//     ticks missed during a long refresh collapse into one pending tick. When the server's room state
//     carries a change counter, the next refresh is a watch instead: the server answers it as soon as
//     the room changes, so watches follow each other at once (never closer than a 24th of the period,
//     so a server that answers at once cannot make this loop spin). A watch that fails, a reply
//     without the counter, or a watch answered at once with nothing new (a busy server) returns to
//     the ticker, starting a full period after it.
//  2. The first refresh of a run without a reply tells the page "sala:reconectando"; polling goes on, and
//     the next answered state is a "sala:actualizada" as always. From the fifth in a row on, each one asks
//     the daemon whether it still holds the tunnel: the session is kept while it does (the members still
//     reach each other through the relay) and ends once it does not.
//  3. Once a period (not at the first refresh, which follows "/up") the daemon is asked whether it still
//     holds the tunnel; a daemon that restarted has none, and the tunnel is raised again (tunnel_watch.cpp),
//     after which the refresh is a plain read, so that every member reaches the new tunnel at once.
//  4. A refresh reads the room state, ends the session on 404, a new boot id or the own key missing,
//     makes the daemon's peers those of the room (daemon_peers.cpp), and sends the page a snapshot. A
//     member counts as given once the daemon has accepted it ("/add_peer" 200), so a refused one is
//     handed again at the next refresh: the next tick, or with a watch, the room's next change or the
//     end of the server's wait; a refused removal is tried again the same way.
// Locking: `mu` is held only for short reads and updates (the base URL, the expulsion count, the boot
// id, the session flag, the daemon's given keys), never across a request.
// Time: read and waited for only on the injected Clock (AppDependencies::clock).
// Cancellation: desconectar requests the task's stop under `mu`. Every step that acts on the session
// checks the token under `mu` (or just before acting), so a reply that arrives after the session
// ended does nothing, even when another session has started meanwhile.
#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/app/hole_punch.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/direct_candidates.h"
#include "gui/protocol/room_state.h"

namespace quintarel::gui {
namespace {

constexpr int kRefreshFailuresAtMost = 5;
constexpr int kWatchesPerPeriodAtMost = 24;

constexpr std::string_view kReconnectingReason = "Sin respuesta del servidor; reintentando…";

// The next tick after one that was consumed at `now`: ticks stay on the schedule of `next`, and those
// that fell while a refresh ran are dropped but one, which is the tick just consumed.
Clock::TimePoint nextTick(Clock::TimePoint next, Clock::TimePoint now, std::chrono::milliseconds period) {
    if (now < next) {
        return next + period;
    }
    auto missed = (now - next) / period;
    return next + (missed + 1) * period;
}

// The tunnel is checked on every tick, and no more often than this while watches follow each other.
std::chrono::milliseconds tunnelCheckGap(std::chrono::milliseconds period) {
    return period * 3 / 4;
}

}  // namespace

void App::startPolling(std::stop_source cancel, std::string code, std::string relayEndpoint, bool client,
                       std::vector<std::string> initialKeys, SessionTunnel tunnel) {
    {
        // Before the task runs: its first refresh must not hand these again.
        std::lock_guard lock(mu());
        for (std::string& key : initialKeys) {
            daemonPeers_.given.emplace(std::move(key), std::vector<std::string>{});
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([this, token = cancel.get_token(), code = std::move(code), relay = std::move(relayEndpoint),
                         client, finished, tunnel = std::move(tunnel)]() mutable {
        const auto firstCheck = deps_.clock->now() + tunnelCheckGap(deps_.pollPeriod);
        buclePolling(token, code, relay, client, TunnelWatch{std::move(tunnel), 0, firstCheck});
        finished->store(true);
    });

    std::vector<PollTask> ended;
    {
        std::lock_guard lock(mu());
        for (auto it = pollTasks_.begin(); it != pollTasks_.end();) {
            if (it->finished->load()) {
                ended.push_back(std::move(*it));
                it = pollTasks_.erase(it);
            } else {
                ++it;
            }
        }
        pollTasks_.push_back(PollTask{std::move(cancel), std::move(finished), std::move(thread)});
    }
    // `ended` joins threads that have already returned, outside `mu`.
}

void App::stopAllPolling() {
    std::vector<PollTask> tasks;
    {
        std::lock_guard lock(mu());
        tasks.swap(pollTasks_);
    }
    for (auto& task : tasks) {
        task.cancel.request_stop();
    }
    // Each thread is joined as `tasks` goes away; a refresh in flight ends within the client's time limit.
}

void App::buclePolling(std::stop_token cancel, const std::string& code, const std::string& relayEndpoint,
                       bool client, TunnelWatch tunnelWatch) {
    Clock& clock = *deps_.clock;
    const auto period = deps_.pollPeriod;
    int failures = 0;
    auto next = clock.now() + period;
    std::optional<std::uint64_t> changes;

    while (!cancel.stop_requested()) {
        const auto started = clock.now();
        if (started >= tunnelWatch.nextCheck) {
            tunnelWatch.nextCheck = started + tunnelCheckGap(period);
            if (checkTunnel(cancel, tunnelWatch)) {
                // A watch would hand the members to the new tunnel only once the room changes or the
                // server's wait ends: a plain read hands them now.
                changes.reset();
            }
            if (cancel.stop_requested()) {
                return;
            }
        }
        const std::optional<std::uint64_t> watching = changes;
        const bool watched = watching.has_value();
        if (refrescarSalaCompleta(cancel, code, relayEndpoint, client, changes)) {
            failures = 0;
        } else if (++failures == 1) {
            emit(kRoomReconnectingEvent, {{"motivo", kReconnectingReason}});
        } else if (failures >= kRefreshFailuresAtMost && daemon_->tunnelState() != TunnelState::up) {
            logf("[ERROR] {} fallos de conexión consecutivos. Desconectando.", failures);
            endSession(false, "Se ha perdido la conexión con el servidor.", &cancel);
        }
        if (watched) {
            next = clock.now() + period;
        }

        // A watch answered at once with nothing new means a server too busy to hold it: the next one
        // waits a period, as a plain read would.
        const bool declined = watched && changes == watching && clock.now() - started < period / 4;
        if (changes && !declined) {
            clock.waitUntil(started + period / kWatchesPerPeriodAtMost, cancel);
            continue;
        }
        clock.waitUntil(next, cancel);
        if (cancel.stop_requested()) {
            return;
        }
        next = nextTick(next, clock.now(), period);
    }
}

void App::reportRoutes(const std::stop_token& cancel, const std::vector<RoomPeer>& peers, const std::string& ownKey) {
    const std::optional<RouteReport> report = daemon_->routes();
    if (!report) {
        return;
    }
    std::vector<std::string> keys;
    for (const RoomPeer& peer : peers) {
        if (peer.pubkey != ownKey) {
            keys.push_back(peer.pubkey);
        }
    }
    bool publicAddress = false;
    {
        std::lock_guard lock(mu());
        publicAddress = !localIP_.empty() && localIP_ == shared_->myPublicIP;
    }
    if (!cancel.stop_requested()) {
        emit(kRoomRoutesEvent, routesEventData(*report, keys, publicAddress));
    }
}

bool App::refrescarSalaCompleta(const std::stop_token& cancel, const std::string& code,
                                const std::string& relayEndpoint, bool client, std::optional<std::uint64_t>& changes) {
    std::string apiBase;
    std::uint64_t expulsionsBefore = 0;
    {
        std::lock_guard lock(mu());
        apiBase = sessionApiBase_;
        expulsionsBefore = daemonPeers_.expulsions;
    }
    HttpRequest request;
    request.method = "GET";
    request.url = changes ? watchURL(apiBase, code, *changes) : stateURL(apiBase, code);
    // Ending the session abandons a refresh in flight, so a shutdown does not wait for a watch.
    request.cancel = cancel;
    changes.reset();
    auto answer = http()->send(request);
    if (cancel.stop_requested()) {
        return true;  // the reply belongs to a session that has ended
    }
    if (!answer) {
        logf("[ERROR] Error en GET /estado: {}", answer.error());
        return false;
    }
    if (answer->status == 404) {
        endSession(false, client ? "Sala cerrada." : "La sala ha dejado de existir en el servidor (¿se reinició?).",
                   &cancel);
        return true;
    }
    if (answer->status != 200) {
        logf("[ERROR] GET /estado devolvió {}", answer->status);
        return true;
    }
    auto state = readRoomState(answer->body);
    if (!state) {
        logf("[ERROR] Error decodificando estado: {}", state.error());
        return true;
    }
    changes = changeCounterOf(*state);
    const std::optional<jugadorServidor> host = hostOf(*state);
    const std::vector<jugadorServidor> clients = extraerClientes(*state);
    // A summary, not the state itself: writing a large or deeply nested value out at every refresh
    // would cost time and stack for nothing the log needs.
    logf("[DEBUG] Estado recibido: sala={} miembros={} cambios={}", code, clients.size() + (host ? 1 : 0),
         changes ? std::to_string(*changes) : "-");

    const std::string bootId = bootIdOf(*state);
    bool restarted = false;
    {
        std::lock_guard lock(mu());
        if (cancel.stop_requested()) {
            return true;
        }
        if (serverBootID_.empty()) {
            serverBootID_ = bootId;
        } else if (!bootId.empty() && bootId != serverBootID_) {
            restarted = true;
        }
    }
    if (restarted) {
        logf("[INFO] Detectado reinicio del servidor (boot_id cambió). Desconectando sesión local.");
        endSession(false, "El servidor se ha reiniciado. Vuelve a crear o unirte a la sala.", &cancel);
        return true;
    }

    std::string ownKey;
    bool direct = false;
    {
        std::lock_guard lock(mu());
        if (cancel.stop_requested() || !sesionActiva_) {
            return true;
        }
        ownKey = pubKeyActual_;
        direct = directSession_ && offersDirectPaths(*state);
    }

    EstadoSala snapshot{code, {}};
    std::vector<RoomPeer> peers;
    bool foundMe = false;
    auto addMember = [&](const jugadorServidor& player, std::string_view label, std::string_view notice) {
        std::string endpoint = elegirEndpoint(relayEndpoint, player);
        logf("[DEBUG] {}: pubkey={} endpoint={} vip={}", label, shortKey(player.Pubkey), endpoint, player.VirtualIP);
        const bool isMe = player.Pubkey == ownKey;
        foundMe = foundMe || isMe;
        peers.push_back(RoomPeer{player.Pubkey, endpoint, player.VirtualIP, notice,
                                 direct ? directCandidates(player) : std::vector<std::string>{}});
        snapshot.Miembros.push_back(EstadoPeer{
            player.Pubkey, player.Nombre, player.VirtualIP, std::move(endpoint), player.Rol, isMe, {}, {}, {}});
    };
    if (host) {
        addMember(*host, "Host", "[DEBUG] Agregando host como peer");
    }
    for (const auto& member : clients) {
        addMember(member, "Cliente", "[DEBUG] Agregando cliente como peer");
    }

    if (foundMe) {
        syncDaemonPeers(cancel, peers, ownKey, expulsionsBefore);
        if (!cancel.stop_requested()) {
            markOnline(snapshot.Miembros);
            emit(kRoomUpdatedEvent, snapshot.toJson());
        }
        if (direct) {
            reportRoutes(cancel, peers, ownKey);
        }
        return true;
    }
    logf("[EXPLUSION] Usuario {} expulsado de la sala {}", shortKey(ownKey), code);
    endSession(false, "Has sido expulsado de la sala.", &cancel);
    return true;
}

}  // namespace quintarel::gui
