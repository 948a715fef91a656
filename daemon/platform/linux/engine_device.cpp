#include "daemon/platform/linux/engine_device.h"

#include "daemon/platform/linux/adapter_leftovers.h"

namespace quintarel::daemon::linux_backend {

TunEngineDevice::TunEngineDevice(const EngineSettings& settings, CommandRunner& runner, std::string name,
                                 std::unique_ptr<LinuxPacketIo> io)
    : runner_(runner), name_(std::move(name)), engine_(std::move(io), settings.engine) {}

TunEngineDevice::~TunEngineDevice() {
    close();
}

// 1. Remove an adapter of that name left by a daemon that was killed. 2. Create the TUN adapter and
// the engine on it. 3. Serve the UAPI socket. 4. Set the MTU and bring the link up.
Result<std::unique_ptr<WireGuardDevice>> TunEngineDevice::create(const EngineSettings& settings,
                                                                 CommandRunner& runner, std::string_view name,
                                                                 int mtu) {
    std::string ifname(name);
    if (interfaceExists(ifname)) {
        deleteInterface(runner, ifname);
    }
    auto io = LinuxPacketIo::open(ifname, settings.tunOffloads);
    if (!io) {
        return fail("Error creating interface: " + io.error());
    }
    std::unique_ptr<TunEngineDevice> device(new TunEngineDevice(settings, runner, ifname, std::move(*io)));
    wireguard::EngineRunner& engine = *device->engine_.engine();
    auto set = [&engine](std::string_view lines) { return wireguard::uapiErrno(engine.set(lines)); };
    auto uapi = UapiServer::start(settings.socketDirectory, ifname, {set, [&engine] { return engine.get(); }});
    if (!uapi) {
        device->close();
        return fail("Error starting session: " + uapi.error());
    }
    device->uapi_ = std::move(*uapi);
    if (auto up = bringAdapterUp(runner, ifname, mtu); !up) {
        device->close();
        return fail("Error creating interface: " + up.error());
    }
    return std::unique_ptr<WireGuardDevice>(std::move(device));
}

void TunEngineDevice::close() {
    if (engine_.closed()) {
        return;
    }
    uapi_.reset();
    engine_.close();
    if (interfaceExists(name_)) {
        deleteInterface(runner_, name_);
    }
}

EnginePlatform::EnginePlatform(EngineSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

DeviceResult EnginePlatform::createDevice(std::string_view name, int mtu) {
    return TunEngineDevice::create(settings_, runner_, name, mtu);
}

std::vector<std::string> EnginePlatform::removeLeftovers(std::string_view name) {
    return removeAdapterLeftovers(runner_, name, settings_.socketDirectory);
}

}  // namespace quintarel::daemon::linux_backend
