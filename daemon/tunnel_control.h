#pragma once

#include "daemon/platform/network_config.h"
#include "daemon/platform/wireguard_device.h"
#include "daemon/reply.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon {

// The tunnel behind "/up", "/add_peer", "/down" and "/debug": at most one WireGuard device with its
// adapter "Quintarel-LAN".
//
// Locking: `mu` guards `wgDev` and is held by each operation from its first change of state to its
// reply, so operations run one at a time and each sees the result of the one before. Reading the
// body and the field rules of "/up" come before the lock; adapter creation and the system commands
// run while it is held. The device runs threads of its own, which are not locked here.
class TunnelControl {
public:
    TunnelControl(TunnelPlatform& platform, NetworkConfig& network);
    ~TunnelControl();
    TunnelControl(const TunnelControl&) = delete;
    TunnelControl& operator=(const TunnelControl&) = delete;

    Reply handleUp(std::string_view body);
    Reply handleAddPeer(std::string_view body);
    Reply handleDown();
    Reply handleDebug();

    // Before serving: removes what an earlier run that did not end cleanly left: the firewall rules,
    // and the adapter, whose device would hold the tunnel's UDP port that the next session's hello
    // needs. Says what went of the adapter.
    std::vector<std::string> removeLeftovers();

    // Waits for the operation in progress, closes the device, deletes the firewall rules and refuses
    // every later operation: the daemon is ending, and a tunnel made now would outlive it.
    void closeForStop();

private:
    void closeDeviceLocked();
    // The firewall rules and the broadcast copies: what the tunnel opens or changes in the host.
    void deleteHostRulesLocked();
    void dropFailedDeviceLocked();

    TunnelPlatform& platform_;
    NetworkConfig& network_;
    std::mutex mu;
    std::unique_ptr<WireGuardDevice> wgDev;
    bool stopped_ = false;
};

}  // namespace quintarel::daemon
