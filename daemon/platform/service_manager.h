#pragma once

#include "common/result.h"

#include <string>

namespace quintarel::daemon {

// The three texts the daemon registers itself with; everything else is the service manager's default
// (start with the system, a process of its own, the system's account, no dependencies, no recovery).
struct ServiceConfig {
    std::string name;
    std::string displayName;
    std::string description;
};

// What the service manager calls: `Start` must return at once, `Stop` once the service has ended.
// Contract names keep their documented spelling, capitals included (docs/conventions.md).
class ServiceHooks {
public:
    virtual ~ServiceHooks() = default;
    virtual Status Start() = 0;
    virtual Status Stop() = 0;
};

// The system's service manager, for one service.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // Registers the service to run this executable, without arguments, at every boot. Fails with
    // "service <name> already exists" when it is registered.
    virtual Status install() = 0;

    // Removes the registration without stopping a running service. Fails with
    // "service <name> is not installed" when it is not registered.
    virtual Status uninstall() = 0;

    virtual Status start() = 0;

    // Returns once the service has stopped.
    virtual Status stop() = 0;

    // Runs the service: calls `Start`, waits for the stop request of the service manager or, in a
    // console, for Ctrl+C, then calls `Stop` and returns.
    virtual Status run(ServiceHooks& hooks) = 0;
};

}  // namespace quintarel::daemon
