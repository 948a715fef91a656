#include "common/logger.h"
#include "daemon/extract_dll.h"
#include "daemon/platform/platform.h"
#include "daemon/program.h"
#include "daemon/service_control.h"

#include <cstdio>
#include <cstdlib>

using namespace quintarel;
using namespace quintarel::daemon;

int main(int argc, char** argv) {
    keepCreatedFilesPrivate();
    holdStopRequests();

    auto platform = makeTunnelPlatform();
    auto network = makeNetworkConfig();
    ProgramSettings settings = defaultProgramSettings();
    settings.wintunImage = wintunImage();
    Program program(settings, *platform, *network);
    auto manager = makeServiceManager(kServiceConfig);

    if (argc < 2) {
        if (auto status = manager->run(program); !status) {
            fatal(status.error());
        }
        // The service has ended: connections still open or waiting end with the process.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    if (auto status = controlService(*manager, kServiceConfig, argv[1]); !status) {
        fatalf("Error en comando {}: {}", argv[1], status.error());
    }
    return 0;
}
