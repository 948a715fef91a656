#include "gui/app/app.h"

#include "common/encoding.h"
#include "common/logger.h"
#include "gui/app/local_ip.h"
#include "gui/servers/relay_endpoint.h"

namespace quintarel::gui {

// Steps, in order: context, ipReady, shared HTTP client, session token, default server, local IP,
// relay endpoint, public-IP lookup, key pair, log lines. Page calls are let through at the end.
void App::startup(EventEmitter emit) {
    {
        std::lock_guard lock(mu());
        ctx_ = std::move(emit);
        shared_->ipReadyCreated = true;
    }

    httpClient_ = deps_.sharedHttpClient();
    daemon_ = std::make_unique<DaemonClient>(httpClient_, tokenSlot_, deps_.daemon);
    (void)daemon_->leerTokenDaemon();  // a failure is logged there; the next command reads the file again

    const std::string& primary = servers_.primaryHost;
    std::string apiBase = deps_.baseURLForServer(servers_, primary).value_or(primaryBaseURL(primary));
    {
        std::lock_guard lock(mu());
        apiBase_ = apiBase;
        servidorActual_ = primary;
    }

    localIP_ = getLocalIP(deps_.settings.routeProbe, *deps_.resolver);

    // Nobody reads the relay endpoint before startup has finished, so the lookup runs without `mu`.
    std::string relayIP = obtenerRelayIP(apiBase, *deps_.resolver);
    {
        std::lock_guard lock(mu());
        relayIP_ = relayIP;
    }

    beginPublicIpLookup();

    // Made anew at every start and never stored; the private key goes only to the daemon's "/up".
    keys_ = generateKeyPair();
    pubKey_ = toBase64(keys_.publicKey);
    resumeSession();

    logf("[Quintarel] Servidor API: {}", apiBase);
    logf("[Quintarel] Relay IP: {}", relayIP);
    logf("[Quintarel] PubKey WG: {}", pubKey_);

    {
        std::lock_guard lock(mu());
        started_ = true;
    }
    stateCv_.notify_all();
}

void App::beginShutdown() {
    {
        std::lock_guard lock(mu());
        shuttingDown_ = true;
    }
    shutdownStop_.request_stop();
}

void App::shutdown() {
    beginShutdown();
    waitForStartup();
    {
        // A create or join under way finishes first: a session it records is ended below, so the
        // program never exits leaving a tunnel up and a registration behind.
        std::unique_lock lock(mu());
        shuttingDown_ = true;
        stateCv_.wait(lock, [this] { return !enProgreso_; });
    }
    desconectar(true, "");
    stopAllPolling();
    // Events must not reach the shell after its shutdown hook has returned.
    std::lock_guard lock(mu());
    ctx_ = nullptr;
}

}  // namespace quintarel::gui
