#pragma once

#include "daemon/platform/linux/process.h"
#include "daemon/platform/wireguard_device.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace quintarel::daemon::linux_backend {

struct WireGuardGoSettings {
    std::string program = "wireguard-go";
    // The program watches "<directory>/<interface>.sock" and ends when it goes away. The directory is
    // shared by all network namespaces, so daemons side by side need their own mount namespaces.
    std::filesystem::path socketDirectory = "/var/run/wireguard";
    std::chrono::milliseconds startTimeout{10000};
    std::chrono::milliseconds uapiTimeout{10000};
    std::chrono::milliseconds stopTimeout{5000};
};

// The adapter is a TUN interface that the daemon creates; the device is a wireguard-go process
// that receives the TUN descriptor and the listening UAPI socket, and is configured over UAPI.
//
// Until up(), "listen_port" lines are kept back and applied by up(): the process is running from
// the start, and binding the port is what bringing the device up means. A port in use then leaves
// the device without a UDP socket, as a device that failed to come up.
class WireGuardGoDevice final : public WireGuardDevice {
public:
    static Result<std::unique_ptr<WireGuardDevice>> create(const WireGuardGoSettings& settings,
                                                           CommandRunner& runner, std::string_view name,
                                                           int mtu);
    WireGuardGoDevice(const WireGuardGoSettings& settings, CommandRunner& runner, std::string name);
    ~WireGuardGoDevice() override;

    Status ipcSet(std::string_view setText) override;
    Status up() override;
    Result<std::string> ipcGet() override;
    void close() override;
    std::optional<std::string> failure() override;

private:
    // SIGTERM, then SIGKILL after the stop timeout; waits for the process.
    void stopProcess();

    WireGuardGoSettings settings_;
    CommandRunner& runner_;
    std::string name_;
    std::filesystem::path socketPath_;
    pid_t pid_ = -1;
    std::thread logForwarder_;
    bool up_ = false;
    // Set once the process was found ended on its own (and reaped).
    std::optional<std::string> ended_;
    std::optional<std::string> heldListenPort_;
};

class WireGuardGoPlatform final : public TunnelPlatform {
public:
    WireGuardGoPlatform(WireGuardGoSettings settings, CommandRunner& runner);
    DeviceResult createDevice(std::string_view name, int mtu) override;
    std::vector<std::string> removeLeftovers(std::string_view name) override;

private:
    WireGuardGoSettings settings_;
    CommandRunner& runner_;
};

}  // namespace quintarel::daemon::linux_backend
