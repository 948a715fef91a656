#pragma once

#include "daemon/engine_device.h"
#include "daemon/platform/linux/linux_packet_io.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/uapi_server.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quintarel::daemon::linux_backend {

struct EngineSettings {
    // Where `wg` finds "<interface>.sock". The directory is shared by all network namespaces, so
    // daemons side by side need their own mount namespaces.
    std::filesystem::path socketDirectory = "/var/run/wireguard";
    // The TUN adapter's segmentation and checksum offloads, where the system has them.
    bool tunOffloads = true;
    EngineOptions engine;
};

// The daemon's own WireGuard engine on a TUN adapter, with the standard UAPI socket for `wg`.
class TunEngineDevice final : public WireGuardDevice {
public:
    static Result<std::unique_ptr<WireGuardDevice>> create(const EngineSettings& settings, CommandRunner& runner,
                                                           std::string_view name, int mtu);
    ~TunEngineDevice() override;

    Status ipcSet(std::string_view setText) override { return engine_.ipcSet(setText); }
    Status up() override { return engine_.up(); }
    Result<std::string> ipcGet() override { return engine_.ipcGet(); }
    // The control socket ends before the engine; an adapter that outlives its descriptor is deleted.
    void close() override;
    std::optional<std::string> failure() override { return engine_.failure(); }
    Status keepRelayBinding(std::string_view relay, std::string_view hello) override {
        return engine_.keepRelayBinding(relay, hello);
    }
    bool directPaths() const override { return engine_.directPaths(); }
    Status setCandidates(const Key& publicKey, const std::vector<Endpoint>& candidates) override {
        return engine_.setCandidates(publicKey, candidates);
    }
    std::optional<wireguard::RouteReport> routes() override { return engine_.routes(); }

private:
    TunEngineDevice(const EngineSettings& settings, CommandRunner& runner, std::string name,
                    std::unique_ptr<LinuxPacketIo> io);

    CommandRunner& runner_;
    std::string name_;
    EngineDevice engine_;
    // Serves engine_: declared after it, so that it ends first even without close().
    std::unique_ptr<UapiServer> uapi_;
};

class EnginePlatform final : public TunnelPlatform {
public:
    EnginePlatform(EngineSettings settings, CommandRunner& runner);
    DeviceResult createDevice(std::string_view name, int mtu) override;
    std::vector<std::string> removeLeftovers(std::string_view name) override;
    bool directPaths() const override { return true; }

private:
    EngineSettings settings_;
    CommandRunner& runner_;
};

}  // namespace quintarel::daemon::linux_backend
