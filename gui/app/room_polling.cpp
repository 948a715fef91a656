// Room polling: one task per session.
//  1. One refresh at once, then one per tick of a ticker of `pollPeriod`; refreshes never overlap and
//     ticks missed during a long refresh collapse into one pending tick. When the server's room state
//     carries a change counter, the next refresh is a watch instead: the server answers it as soon as
//     the room changes, so watches follow each other at once (never closer than a 24th of the period,
//     so a server that answers at once cannot make this loop spin). A watch that fails, a reply
//     without the counter, or a watch answered at once with nothing new (a busy server) returns to
//     the ticker, starting a full period after it.
//  2. Five refreshes in a row without a reply end the session.
//  3. Once a period (not at the first refresh, which follows "/up") the daemon is asked whether it still
//     holds the tunnel; a daemon that restarted has none, and the tunnel is raised again (tunnel_watch.cpp),
//     after which the refresh is a plain read, so that every member reaches the new tunnel at once.
//  4. A refresh reads the room state, ends the session on 404, a new boot id or the own key missing,
//     hands every member not yet known to the daemon, and sends the page a snapshot. A member counts as
//     known once the daemon has accepted it ("/add_peer" 200), so a refused one is handed again at the
//     next refresh: the next tick, or with a watch, the room's next change or the end of the server's wait.
// Locking: `mu` is held only for the boot id and to read the session flag, never across a request.
// Cancellation: desconectar requests the task's stop under `mu`. Every step that acts on the session
// checks the token under `mu` (or just before acting), so a reply that arrives after the session
// ended does nothing, even when another session has started meanwhile.
#include "gui/app/app.h"

#include "common/logger.h"
#include "gui/app/hole_punch.h"
#include "gui/protocol/coordinator_urls.h"
#include "gui/protocol/room_state.h"

#include <condition_variable>

namespace quintarel::gui {
namespace {

constexpr int kFallosMaximos = 5;
constexpr int kWatchesPerPeriodAtMost = 24;

// The next tick after one that was consumed at `now`: ticks stay on the schedule of `next`, and those
// that fell while a refresh ran are dropped but one, which is the tick just consumed.
std::chrono::steady_clock::time_point siguienteTick(std::chrono::steady_clock::time_point next,
                                                    std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds period) {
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

void App::startPolling(std::stop_source cancel, std::string codigo, std::string relayEndpoint, bool cliente,
                       std::vector<std::string> clavesIniciales, TunelSesion tunel) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([this, token = cancel.get_token(), codigo = std::move(codigo),
                         relay = std::move(relayEndpoint), cliente, finished, tunel = std::move(tunel),
                         conocidos = std::unordered_set<std::string>(clavesIniciales.begin(),
                                                                     clavesIniciales.end())]() mutable {
        const auto primeraComprobacion = std::chrono::steady_clock::now() + tunnelCheckGap(deps_.pollPeriod);
        buclePolling(token, codigo, relay, cliente, std::move(conocidos),
                     VigilanciaTunel{std::move(tunel), 0, primeraComprobacion});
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

void App::buclePolling(std::stop_token cancel, const std::string& codigo, const std::string& relayEndpoint,
                       bool cliente, std::unordered_set<std::string> conocidos, VigilanciaTunel vigilancia) {
    using Clock = std::chrono::steady_clock;
    const auto period = deps_.pollPeriod;
    std::mutex waitMu;
    std::condition_variable_any ticker;
    int fallos = 0;
    auto next = Clock::now() + period;
    std::optional<std::uint64_t> cambios;

    while (!cancel.stop_requested()) {
        const auto started = Clock::now();
        if (started >= vigilancia.proxima) {
            vigilancia.proxima = started + tunnelCheckGap(period);
            if (comprobarTunel(cancel, vigilancia, conocidos)) {
                // A watch would hand the members to the new tunnel only once the room changes or the
                // server's wait ends: a plain read hands them now.
                cambios.reset();
            }
            if (cancel.stop_requested()) {
                return;
            }
        }
        const std::optional<std::uint64_t> watching = cambios;
        const bool watched = watching.has_value();
        if (refrescarSalaCompleta(cancel, codigo, relayEndpoint, conocidos, cliente, cambios)) {
            fallos = 0;
        } else if (++fallos >= kFallosMaximos) {
            logf("[ERROR] {} fallos de conexión consecutivos. Desconectando.", fallos);
            terminarSesion(false, "Se ha perdido la conexión con el servidor.", &cancel);
        }
        if (watched) {
            next = Clock::now() + period;
        }

        std::unique_lock lock(waitMu);
        // A watch answered at once with nothing new means a server too busy to hold it: the next one
        // waits a period, as a plain read would.
        const bool declined = watched && cambios == watching && Clock::now() - started < period / 4;
        if (cambios && !declined) {
            ticker.wait_until(lock, cancel, started + period / kWatchesPerPeriodAtMost, [] { return false; });
            continue;
        }
        ticker.wait_until(lock, cancel, next, [] { return false; });
        if (cancel.stop_requested()) {
            return;
        }
        next = siguienteTick(next, Clock::now(), period);
    }
}

bool App::refrescarSalaCompleta(const std::stop_token& cancel, const std::string& codigo,
                                const std::string& relayEndpoint, std::unordered_set<std::string>& conocidos,
                                bool cliente, std::optional<std::uint64_t>& cambios) {
    std::string apiBase;
    {
        std::lock_guard lock(mu());
        apiBase = apiBaseSesion_;
    }
    HttpRequest request;
    request.method = "GET";
    request.url = cambios ? watchURL(apiBase, codigo, *cambios) : stateURL(apiBase, codigo);
    // Ending the session abandons a refresh in flight, so a shutdown does not wait for a watch.
    request.cancel = cancel;
    cambios.reset();
    auto answer = http()->send(request);
    if (cancel.stop_requested()) {
        return true;  // the reply belongs to a session that has ended
    }
    if (!answer) {
        logf("[ERROR] Error en GET /estado: {}", answer.error());
        return false;
    }
    if (answer->status == 404) {
        terminarSesion(false,
                       cliente ? "Sala cerrada." : "La sala ha dejado de existir en el servidor (¿se reinició?).",
                       &cancel);
        return true;
    }
    if (answer->status != 200) {
        logf("[ERROR] GET /estado devolvió {}", answer->status);
        return true;
    }
    auto estado = leerEstadoSala(answer->body);
    if (!estado) {
        logf("[ERROR] Error decodificando estado: {}", estado.error());
        return true;
    }
    logf("[DEBUG] Estado recibido: {}", estado->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    cambios = cambiosDe(*estado);

    const std::string bootId = bootIdDe(*estado);
    bool reiniciado = false;
    {
        std::lock_guard lock(mu());
        if (cancel.stop_requested()) {
            return true;
        }
        if (serverBootID_.empty()) {
            serverBootID_ = bootId;
        } else if (!bootId.empty() && bootId != serverBootID_) {
            reiniciado = true;
        }
    }
    if (reiniciado) {
        logf("[INFO] Detectado reinicio del servidor (boot_id cambió). Desconectando sesión local.");
        terminarSesion(false, "El servidor se ha reiniciado. Vuelve a crear o unirte a la sala.", &cancel);
        return true;
    }

    std::string propia;
    {
        std::lock_guard lock(mu());
        if (cancel.stop_requested() || !sesionActiva_) {
            return true;
        }
        propia = pubKey_;
    }

    EstadoSala sala{codigo, {}};
    bool encontrado = false;
    auto agregarMiembro = [&](const jugadorServidor& jugador, std::string_view etiqueta, std::string_view aviso) {
        std::string endpoint = elegirEndpoint(relayEndpoint, jugador);
        logf("[DEBUG] {}: pubkey={} endpoint={} vip={}", etiqueta, shortKey(jugador.Pubkey), endpoint,
             jugador.VirtualIP);
        const bool esYo = jugador.Pubkey == propia;
        if (esYo) {
            encontrado = true;
        } else if (!conocidos.contains(jugador.Pubkey) && !cancel.stop_requested()) {
            logf("{}", aviso);
            // Known only once the daemon has the peer; a refused one is handed again at the next
            // refresh, which a watch brings within the server's wait.
            if (daemon_->agregarPeerDaemon(jugador.Pubkey, endpoint, jugador.VirtualIP)) {
                conocidos.insert(jugador.Pubkey);
            }
        }
        sala.Miembros.push_back(
            EstadoPeer{jugador.Pubkey, jugador.Nombre, jugador.VirtualIP, endpoint, jugador.Rol, esYo});
    };
    if (auto host = hostDe(*estado)) {
        agregarMiembro(*host, "Host", "[DEBUG] Agregando host como peer");
    }
    for (const auto& clienteSala : extraerClientes(*estado)) {
        agregarMiembro(clienteSala, "Cliente", "[DEBUG] Agregando cliente como peer");
    }

    if (encontrado) {
        if (!cancel.stop_requested()) {
            emit(kEventoSalaActualizada, sala.toJson());
        }
        return true;
    }
    logf("[EXPLUSION] Usuario {} expulsado de la sala {}", shortKey(propia), codigo);
    terminarSesion(false, "Has sido expulsado de la sala.", &cancel);
    return true;
}

}  // namespace quintarel::gui
