#pragma once

#include "common/keys.h"
#include "common/result.h"
#include "daemon/wireguard/route_report.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon {

inline constexpr std::string_view kAdapterName = "Quintarel-LAN";
inline constexpr int kTunnelMtu = 1360;

// A userspace WireGuard device that owns its TUN adapter, configured with UAPI text. Error lines of
// the device go to standard output tagged "(Quintarel-DAEMON) ".
class WireGuardDevice {
public:
    virtual ~WireGuardDevice() = default;

    // Applies UAPI "set" lines in order; on error the lines before the refused one stay applied.
    virtual Status ipcSet(std::string_view setText) = 0;

    // Opens the UDP port and starts the peers. A port held by another socket leaves the device down
    // (its logger reports why) while it still accepts and lists configuration.
    virtual Status up() = 0;

    // The device's state as UAPI "get" lines, each ending with a line feed, without the closing
    // error-number line.
    virtual Result<std::string> ipcGet() = 0;

    // Stops the device and removes its adapter, and with it the address. Closing twice does nothing.
    virtual void close() = 0;

    // Why the device stopped working on its own, once it has; the tunnel is then down.
    virtual std::optional<std::string> failure() { return std::nullopt; }

    // Keeps a relay's binding to the device's UDP port fresh: `hello` goes to `relay` (a numeric
    // endpoint) from that port now and periodically; the peers' datagrams are then taken only from the
    // relay (and from their direct paths), never from another source. Devices whose socket the daemon
    // does not own ignore it.
    virtual Status keepRelayBinding(std::string_view relay, std::string_view hello) {
        (void)relay;
        (void)hello;
        return {};
    }

    // Direct paths: besides its endpoint (the relay), the device probes the peer's candidates and
    // carries its datagrams on the first path a probe proves (wireguard/path_selector.h). A device
    // without them says so here, ignores candidates and reports no routes.
    virtual bool directPaths() const { return false; }
    // Replaces the candidates of the peer of `publicKey`, which the device must hold.
    virtual Status setCandidates(const Key& publicKey, const std::vector<Endpoint>& candidates) {
        (void)publicKey;
        (void)candidates;
        return {};
    }
    virtual std::optional<wireguard::RouteReport> routes() { return std::nullopt; }
};

// What kept a device from being made, for the control API to tell apart: the tunnel driver's library
// missing or unusable (not a library, or without the functions the daemon calls), the system refusing
// the adapter or its session, or anything else.
enum class DeviceFailure { other, driverMissing, driverUnusable, adapterRefused };

struct DeviceError {
    // Any text is a failure of no particular kind.
    DeviceError(std::string message, DeviceFailure kind = DeviceFailure::other)
        : text(std::move(message)), failure(kind) {}

    std::string text;
    DeviceFailure failure;
};

using DeviceResult = std::expected<std::unique_ptr<WireGuardDevice>, DeviceError>;

// Makes the adapter and the device on it.
class TunnelPlatform {
public:
    virtual ~TunnelPlatform() = default;

    // A new adapter `name` with `mtu` and a device on it in the down state. The error text starts
    // with "Error creating interface: " or "Error starting session: ", then the system's cause.
    virtual DeviceResult createDevice(std::string_view name, int mtu) = 0;

    // Removes what a daemon that ended without closing left of the adapter `name` (the adapter, whose
    // device would keep the tunnel's UDP port, and its control socket); says what it removed.
    virtual std::vector<std::string> removeLeftovers(std::string_view name) = 0;

    // Whether its devices take direct paths (WireGuardDevice::directPaths), known before any is made.
    virtual bool directPaths() const { return false; }
};

}  // namespace quintarel::daemon
