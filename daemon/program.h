#pragma once

#include "common/result.h"
#include "daemon/control_api.h"
#include "daemon/platform/network_config.h"
#include "daemon/platform/service_manager.h"
#include "daemon/platform/wireguard_device.h"
#include "daemon/tunnel_control.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace quintarel::daemon {

struct ProgramSettings {
    std::string listenAddress = "127.0.0.1";
    int listenPort = 51400;  // 0: any free port
    std::filesystem::path tokenPath;
    std::optional<std::filesystem::path> executable;  // where "wintun.dll" goes; unknown: the current directory
    std::optional<std::span<const std::uint8_t>> wintunImage;
};

// The production values: 127.0.0.1:51400 and the token file beside the executable; no image.
ProgramSettings defaultProgramSettings();

// The service object: `Start` runs `run` on a thread of its own, which makes the session token,
// writes the token file and serves the control API until the process ends; `Stop` ends the tunnel
// and removes the token file.
class Program final : public ServiceHooks {
public:
    Program(ProgramSettings settings, TunnelPlatform& platform, NetworkConfig& network);
    ~Program() override;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Status Start() override;
    Status Stop() override;

    // Blocks until the listener is open. For tests and benchmarks that run the program in-process.
    void waitUntilServing();

    // The port the control API listens on, once serving.
    int port() const { return api_.port(); }

private:
    void run();
    void markTokenSettled();

    ProgramSettings settings_;
    TunnelControl tunnel_;
    // A contract name keeps its documented spelling, without the trailing underscore (docs/conventions.md).
    std::string sessionToken;
    ControlApi api_;
    std::thread runThread_;

    std::mutex stateMu_;
    std::condition_variable stateChanged_;
    bool started_ = false;
    bool tokenSettled_ = false;
    bool serving_ = false;
};

}  // namespace quintarel::daemon
