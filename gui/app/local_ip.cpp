#include "gui/app/local_ip.h"

#include "common/logger.h"
#include "gui/app/platform/udp.h"
#include "gui/app/udp_destination.h"

namespace quintarel::gui {

std::string getLocalIP(std::string_view routeProbe, NameResolver& resolver) {
    auto probe = resolveUdpDestination(routeProbe, resolver);
    auto local = probe ? platform::localAddressTowards(*probe) : Result<std::string>(fail(probe.error()));
    if (!local) {
        logf("[WARN] No se pudo determinar la IP local: {}; usando {}", local.error(), kLocalIPWithoutRoute);
        return std::string(kLocalIPWithoutRoute);
    }
    return *local;
}

}  // namespace quintarel::gui
