#pragma once

#include "daemon/platform/firewall_rule.h"
#include "daemon/platform/linux/linux_packet_io.h"
#include "daemon/platform/linux/process.h"
#include "daemon/platform/linux/uapi_server.h"
#include "daemon/platform/wireguard_device.h"
#include "daemon/wireguard/engine_runner.h"

#include <filesystem>
#include <memory>
#include <string>

namespace quintarel::daemon::linux_backend {

// Broadcast and multicast of the virtual LAN go to every member (wireguard/fan_out.h).
inline wireguard::FanOutOptions virtualLanFanOut() {
    wireguard::FanOutOptions options;
    options.lanBroadcast = *wireguard::parseIpAddress(kVirtualLanBroadcast);
    return options;
}

struct EngineSettings {
    // Where `wg` finds "<interface>.sock". The directory is shared by all network namespaces, so
    // daemons side by side need their own mount namespaces.
    std::filesystem::path socketDirectory = "/var/run/wireguard";
    std::chrono::milliseconds helloInterval{5000};
    wireguard::FanOutOptions fanOut = virtualLanFanOut();
};

// The daemon's own WireGuard engine on a TUN adapter (see wireguard/engine_runner.h for its threads,
// queues and lock), with the standard UAPI socket for `wg`.
//
// Until up(), a "listen_port" line only records the port; up() binds it. A port in use then leaves
// the device without a UDP socket, as a device that failed to come up, while configuration still
// works.
class EngineDevice final : public WireGuardDevice {
public:
    static Result<std::unique_ptr<WireGuardDevice>> create(const EngineSettings& settings, CommandRunner& runner,
                                                           std::string_view name, int mtu);
    ~EngineDevice() override;

    Status ipcSet(std::string_view setText) override;
    Status up() override;
    Result<std::string> ipcGet() override;
    void close() override;
    std::optional<std::string> failure() override;
    Status keepRelayBinding(std::string_view relay, std::string_view hello) override;

private:
    EngineDevice(const EngineSettings& settings, CommandRunner& runner, std::string name,
                 std::unique_ptr<LinuxPacketIo> io);

    CommandRunner& runner_;
    std::string name_;
    std::unique_ptr<LinuxPacketIo> io_;
    std::unique_ptr<wireguard::EngineRunner> engine_;
    std::unique_ptr<UapiServer> uapi_;
    bool closed_ = false;
    std::optional<std::string> failure_;
};

class EnginePlatform final : public TunnelPlatform {
public:
    EnginePlatform(EngineSettings settings, CommandRunner& runner);
    Result<std::unique_ptr<WireGuardDevice>> createDevice(std::string_view name, int mtu) override;
    std::vector<std::string> removeLeftovers(std::string_view name) override;

private:
    EngineSettings settings_;
    CommandRunner& runner_;
};

}  // namespace quintarel::daemon::linux_backend
