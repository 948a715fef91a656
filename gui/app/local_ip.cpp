#include "gui/app/local_ip.h"

#include "common/logger.h"
#include "gui/app/platform/udp.h"

namespace quintarel::gui {

std::string getLocalIP(std::string_view routeProbe) {
    auto probe = platform::resolveUdpAddress(routeProbe);
    auto local = probe ? platform::localAddressTowards(*probe) : Result<std::string>(fail(probe.error()));
    if (!local) {
        logf("[WARN] No se pudo determinar la IP local: {}; usando {}", local.error(), kLocalIPSinRuta);
        return std::string(kLocalIPSinRuta);
    }
    return *local;
}

}  // namespace quintarel::gui
