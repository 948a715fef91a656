#include "daemon/program.h"

#include "common/logger.h"
#include "common/platform/executable_path.h"
#include "common/token_path.h"
#include "daemon/extract_dll.h"
#include "daemon/platform/token_file.h"
#include "daemon/session_token.h"

namespace quintarel::daemon {

ProgramSettings defaultProgramSettings() {
    ProgramSettings settings;
    settings.tokenPath = getTokenPath();
    settings.executable = executablePath();
    return settings;
}

Program::Program(ProgramSettings settings, TunnelPlatform& platform, NetworkConfig& network)
    : settings_(std::move(settings)), tunnel_(platform, network), api_(sessionToken, tunnel_) {}

Program::~Program() {
    api_.stop();
    if (runThread_.joinable()) {
        runThread_.join();
    }
}

Status Program::Start() {
    {
        std::lock_guard lock(stateMu_);
        started_ = true;
    }
    runThread_ = std::thread([this] { run(); });
    return {};
}

void Program::markTokenSettled() {
    std::lock_guard lock(stateMu_);
    tokenSettled_ = true;
    stateChanged_.notify_all();
}

// 1. Provide the library and the working directory. 2. Make the session token and open the listener.
// 3. Remove what an earlier run left (adapter, firewall rules), write the token file and serve. The file comes after the
// listener, so a second daemon that cannot listen never replaces the running one's token. A failure
// ends the process with a fatal line; once the token file exists, it is removed first.
void Program::run() {
    logf("[Quintarel-DAEMON] Iniciando...");
    extractDLL(dllDirectory(settings_.executable), settings_.wintunImage);

    auto token = makeSessionToken();
    if (!token) {
        fatalf("[Quintarel-DAEMON] Error generando token: {}", token.error());
    }
    sessionToken = std::move(*token);

    logf("[Quintarel-DAEMON] Escuchando en {}:{}...", settings_.listenAddress, settings_.listenPort);
    Status status = api_.bind(settings_.listenAddress, settings_.listenPort);
    if (!status) {
        fatalf("[Quintarel-DAEMON] Error HTTP: {}", status.error());
    }
    // Only now: a second start that cannot listen must not take the running daemon's tunnel away.
    for (const std::string& leftover : tunnel_.removeLeftovers()) {
        logf("[Quintarel-DAEMON] Eliminado resto de una ejecución anterior: {}", leftover);
    }
    if (auto written = writeTokenFile(settings_.tokenPath, sessionToken); !written) {
        fatalf("[Quintarel-DAEMON] Error escribiendo token: {}", written.error());
    }
    logf("[Quintarel-DAEMON] Token escrito en {}", settings_.tokenPath.string());
    markTokenSettled();

    {
        std::lock_guard lock(stateMu_);
        serving_ = true;
        stateChanged_.notify_all();
    }
    status = api_.serve();
    if (!status) {
        removeTokenFile(settings_.tokenPath, sessionToken);
        fatalf("[Quintarel-DAEMON] Error HTTP: {}", status.error());
    }
}

void Program::waitUntilServing() {
    std::unique_lock lock(stateMu_);
    stateChanged_.wait(lock, [this] { return serving_; });
}

Status Program::Stop() {
    logf("[Quintarel-DAEMON] Deteniendo servicio...");
    tunnel_.closeForStop();
    {
        // A token file written after its removal here would outlive the daemon.
        std::unique_lock lock(stateMu_);
        stateChanged_.wait(lock, [this] { return !started_ || tokenSettled_; });
    }
    removeTokenFile(settings_.tokenPath, sessionToken);
    return {};
}

}  // namespace quintarel::daemon
