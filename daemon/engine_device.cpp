#include "daemon/engine_device.h"

#include "common/logger.h"
#include "common/platform/errno_text.h"
#include "daemon/device_log.h"

#include <fmt/format.h>

namespace quintarel::daemon {
namespace {

std::string ipcError(const wireguard::UapiRefusal& refusal) {
    return fmt::format("IPC error {}: {} ({})", refusal.code, errnoText(-refusal.code), describe(refusal));
}

}  // namespace

EngineDevice::EngineDevice(std::unique_ptr<wireguard::PacketIo> io, const EngineOptions& options)
    : io_(std::move(io)) {
    wireguard::EngineRunner::Options runnerOptions;
    runnerOptions.log = [](std::string_view line) { logf("[WG] {}", line); };
    runnerOptions.logError = [](std::string_view line) { logDeviceError(line); };
    runnerOptions.helloInterval = options.helloInterval;
    runnerOptions.engine.fanOut = options.fanOut;
    engine_ = std::make_unique<wireguard::EngineRunner>(*io_, std::move(runnerOptions));
}

EngineDevice::~EngineDevice() {
    close();
}

Status EngineDevice::ipcSet(std::string_view setText) {
    if (closed_) {
        return fail("device closed");
    }
    if (auto set = engine_->set(setText); !set) {
        return fail(ipcError(set.error()));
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

void EngineDevice::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    engine_->stop();
    failure_ = engine_->failure();
    engine_.reset();
    io_.reset();
}

std::optional<std::string> EngineDevice::failure() {
    return engine_ ? engine_->failure() : failure_;
}

Status EngineDevice::keepRelayBinding(std::string_view relay, std::string_view hello) {
    if (closed_) {
        return fail("device closed");
    }
    auto endpoint = parseEndpoint(relay);
    if (!endpoint) {
        return fail("invalid relay endpoint");
    }
    engine_->setRelayHello(wireguard::RelayHello{*endpoint, wireguard::WipedString(hello)});
    return {};
}
Status EngineDevice::setCandidates(const Key& publicKey, const std::vector<Endpoint>& candidates) {
    if (closed_) {
        return fail("device closed");
    }
    if (!engine_->setCandidates(publicKey, candidates)) {
        return fail("no such peer");
    }
    return {};
}

std::optional<wireguard::RouteReport> EngineDevice::routes() {
    if (closed_) {
        return std::nullopt;
    }
    return engine_->routes();
}

}  // namespace quintarel::daemon
