#pragma once

#include "daemon/platform/firewall_rule.h"
#include "daemon/platform/wireguard_device.h"
#include "daemon/wireguard/engine_runner.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quintarel::daemon {

// Broadcast and multicast of the virtual LAN go to every member (wireguard/fan_out.h).
inline wireguard::FanOutOptions virtualLanFanOut() {
    wireguard::FanOutOptions options;
    options.lanBroadcast = *parseIpAddress(kVirtualLanBroadcast);
    return options;
}

struct EngineOptions {
    std::chrono::milliseconds helloInterval{5000};
    wireguard::FanOutOptions fanOut = virtualLanFanOut();
};

// The daemon's own WireGuard engine (see wireguard/engine_runner.h for its threads, queues and lock)
// on a platform's packet I/O. The engine's lines go to the log, its failures to standard output as
// device errors.
//
// Until up(), a "listen_port" line only records the port; up() binds it. A port in use then leaves
// the device without a UDP socket, as a device that failed to come up, while configuration still
// works. A refused line is named in the error: "IPC error -22: Invalid argument (line 3: ...)".
//
// A platform that serves more around the engine (a control socket, an adapter to remove) holds one
// and ends its own parts before closing it.
class EngineDevice final : public WireGuardDevice {
public:
    EngineDevice(std::unique_ptr<wireguard::PacketIo> io, const EngineOptions& options);
    ~EngineDevice() override;

    Status ipcSet(std::string_view setText) override;
    Status up() override;
    Result<std::string> ipcGet() override;
    // The threads end before the packet I/O closes, which removes the adapter.
    void close() override;
    std::optional<std::string> failure() override;
    Status keepRelayBinding(std::string_view relay, std::string_view hello) override;
    bool directPaths() const override { return true; }
    Status setCandidates(const Key& publicKey, const std::vector<Endpoint>& candidates) override;
    std::optional<wireguard::RouteReport> routes() override;

    // Null once closed.
    wireguard::EngineRunner* engine() { return engine_.get(); }
    bool closed() const { return closed_; }

private:
    std::unique_ptr<wireguard::PacketIo> io_;
    std::unique_ptr<wireguard::EngineRunner> engine_;
    bool closed_ = false;
    std::optional<std::string> failure_;
};

}  // namespace quintarel::daemon
