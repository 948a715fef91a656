#pragma once

#include "common/result.h"
#include "daemon/platform/service_manager.h"

#include <string_view>

namespace quintarel::daemon {

inline const ServiceConfig kServiceConfig{
    "Quintarel_Network_Service",
    "Quintarel Network Service",
    "Motor invisible de red para Quintarel Network.",
};

// Carries out one command-line verb: "install", "uninstall", "start", "stop" or "restart" (stop, then
// start). A failure reads "Failed to <verb> <display name>: <cause>"; an unknown verb's cause is
// "Unknown action <verb>".
Status controlService(ServiceManager& manager, const ServiceConfig& config, std::string_view verb);

}  // namespace quintarel::daemon
