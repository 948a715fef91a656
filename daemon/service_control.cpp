#include "daemon/service_control.h"

#include <fmt/format.h>

namespace quintarel::daemon {

Status controlService(ServiceManager& manager, const ServiceConfig& config, std::string_view verb) {
    Status status;
    if (verb == "install") {
        status = manager.install();
    } else if (verb == "uninstall") {
        status = manager.uninstall();
    } else if (verb == "start") {
        status = manager.start();
    } else if (verb == "stop") {
        status = manager.stop();
    } else if (verb == "restart") {
        status = manager.stop();
        if (status) {
            status = manager.start();
        }
    } else {
        status = fail(fmt::format("Unknown action {}", verb));
    }
    if (!status) {
        return fail(fmt::format("Failed to {} {}: {}", verb, config.displayName, status.error()));
    }
    return {};
}

}  // namespace quintarel::daemon
