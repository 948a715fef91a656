/*
 * Runs the coordinator from the command line: help and the store's backup are answered and end the
 * process at once, while a normal run takes its API key from the environment, starts the service
 * and sleeps until a termination signal. Destroying the service is what stops it.
 */
#include "common/logger.h"
#include "coordinator/command_line.h"
#include "coordinator/coordinator.h"
#include "coordinator/descriptor_limit.h"
#include "coordinator/kept_sockets.h"
#include "coordinator/sqlite_store.h"
#include "coordinator/termination_signal.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace quintarel;
using namespace quintarel::coordinator;

namespace {

// The API's connections, the relay's sockets and some to spare.
constexpr std::uint64_t kWantedDescriptors = 32768 + 1024;

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const Result<CommandLine> line = parseCommandLine(arguments);
    if (!line) {
        fatalf("[ERROR] {} ({})", line.error(), kUsage);
    }
    if (line->help) {
        // The precision gives printf the length, as a string_view need not end in a null.
        std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
        return 0;
    }
    // Comes before the API key is read, so a backup can run without one.
    if (line->backupTo) {
        if (Status copied = backupSqliteStore(line->store.path, *line->backupTo); !copied) {
            fatalf("[ERROR] No se pudo hacer la copia: {}", copied.error());
        }
        logf("[INFO] Copia de {} hecha en {}", line->store.path.string(), line->backupTo->string());
        return 0;
    }
    const char* apiKey = std::getenv("QUINTAREL_API_KEY");
    if (apiKey == nullptr || *apiKey == '\0') {
        fatal("[ERROR] Falta la variable de entorno QUINTAREL_API_KEY");
    }

    const std::uint64_t descriptors = raiseDescriptorLimit();
    if (descriptors < kWantedDescriptors) {
        logf("[WARN] Límite de descriptores abiertos: {}; con menos de {} no caben todas las conexiones", descriptors,
             kWantedDescriptors);
    }
    // Threads inherit the mask of the one that creates them, so this must precede
    // Coordinator::start; a signal that arrives during the start stays pending until the wait
    // below.
    blockTerminationSignals();
    CoordinatorOptions options;
    options.http = line->http;
    options.relay = line->relay;
    options.tlsCert = line->tlsCert;
    options.tlsKey = line->tlsKey;
    options.store = line->store;
    options.relayAddress = line->relayAddress;
    options.resetState = line->resetState;
    options.serviceManager = true;
    options.apiKey = apiKey;
    Result<std::unique_ptr<Coordinator>> service = Coordinator::start(std::move(options));
    if (!service) {
        fatalf("[ERROR] No se pudo arrancar el coordinador: {}", service.error());
    }
    const int signal = waitForTerminationSignal();
    logf("[INFO] Señal {} recibida; deteniendo el coordinador", signal);
    // Sent before the teardown, so that systemd knows the service is stopping while it lasts.
    KeptSockets::notifyStopping();
    service->reset();
    return 0;
}
