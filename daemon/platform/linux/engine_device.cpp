#include "daemon/platform/linux/engine_device.h"

#include "common/logger.h"
#include "daemon/platform/linux/adapter_leftovers.h"
#include "daemon/platform/linux/device_log.h"

#include <fmt/format.h>
#include <net/if.h>

#include <cstring>

namespace quintarel::daemon::linux_backend {
namespace {

std::string ipcError(int code) {
    return fmt::format("IPC error {}: {}", code, std::strerror(-code));
}

}  // namespace

EngineDevice::EngineDevice(const EngineSettings& settings, CommandRunner& runner, std::string name,
                           std::unique_ptr<LinuxPacketIo> io)
    : runner_(runner), name_(std::move(name)), io_(std::move(io)) {
    wireguard::EngineRunner::Options options;
    options.log = [](std::string_view line) { logf("[WG] {}", line); };
    options.logError = [](std::string_view line) { logDeviceError(line); };
    options.helloInterval = settings.helloInterval;
    options.engine.fanOut = settings.fanOut;
    engine_ = std::make_unique<wireguard::EngineRunner>(*io_, std::move(options));
}

EngineDevice::~EngineDevice() {
    close();
}

// 1. Remove an adapter of that name left by a daemon that was killed. 2. Create the TUN adapter and
// the engine on it. 3. Serve the UAPI socket. 4. Set the MTU and bring the link up.
Result<std::unique_ptr<WireGuardDevice>> EngineDevice::create(const EngineSettings& settings, CommandRunner& runner,
                                                              std::string_view name, int mtu) {
    std::string ifname(name);
    if (interfaceExists(ifname)) {
        deleteInterface(runner, ifname);
    }
    auto io = LinuxPacketIo::open(ifname);
    if (!io) {
        return fail("Error creating interface: " + io.error());
    }
    std::unique_ptr<EngineDevice> device(new EngineDevice(settings, runner, ifname, std::move(*io)));
    wireguard::EngineRunner& engine = *device->engine_;
    auto uapi = UapiServer::start(settings.socketDirectory, ifname,
                                  {[&engine](std::string_view lines) { return engine.set(lines); },
                                   [&engine] { return engine.get(); }});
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

Status EngineDevice::ipcSet(std::string_view setText) {
    if (closed_) {
        return fail("device closed");
    }
    if (int code = engine_->set(setText); code != 0) {
        return fail(ipcError(code));
    }
    return {};
}

Status EngineDevice::up() {
    if (closed_) {
        return fail("device closed");
    }
    auto started = engine_->start();
    if (!started) {
        logDeviceError(started.error());
    }
    return started;
}

Result<std::string> EngineDevice::ipcGet() {
    if (closed_) {
        return fail("device closed");
    }
    return engine_->get();
}

// The threads end before the adapter's descriptor closes, which removes the adapter.
void EngineDevice::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    uapi_.reset();
    engine_->stop();
    failure_ = engine_->failure();
    engine_.reset();
    io_.reset();
    if (interfaceExists(name_)) {
        deleteInterface(runner_, name_);
    }
}

std::optional<std::string> EngineDevice::failure() {
    return engine_ ? engine_->failure() : failure_;
}

Status EngineDevice::keepRelayBinding(std::string_view relay, std::string_view hello) {
    if (closed_) {
        return fail("device closed");
    }
    auto endpoint = wireguard::parseEndpoint(relay);
    if (!endpoint) {
        return fail("invalid relay endpoint");
    }
    engine_->setRelayHello(wireguard::RelayHello{*endpoint, wireguard::WipedString(hello)});
    return {};
}

EnginePlatform::EnginePlatform(EngineSettings settings, CommandRunner& runner)
    : settings_(std::move(settings)), runner_(runner) {}

Result<std::unique_ptr<WireGuardDevice>> EnginePlatform::createDevice(std::string_view name, int mtu) {
    return EngineDevice::create(settings_, runner_, name, mtu);
}

std::vector<std::string> EnginePlatform::removeLeftovers(std::string_view name) {
    return removeAdapterLeftovers(runner_, name, settings_.socketDirectory);
}

}  // namespace quintarel::daemon::linux_backend
