#pragma once

#include "common/keys.h"
#include "daemon/platform/network_config.h"
#include "daemon/platform/wireguard_device.h"
#include "daemon/reply.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quintarel::daemon {

// The tunnel behind "/up", "/add_peer", "/remove_peer", "/down", "/debug" and "/routes": at most one WireGuard
// device with its adapter "Quintarel-LAN".
//
// Locking: `mu` guards `wgDev` and is held by each operation from its first change of state to its
// reply, so operations run one at a time and each sees the result of the one before. Reading the
// body and the field rules of "/up" come before the lock; adapter creation and the system commands
// run while it is held. The device runs threads of its own, which are not locked here.
//
// While a tunnel is up, a thread of its own checks the firewall rules every `firewallCheckPeriod`
// (under `mu`): a host firewall that reloads (`ufw reload`, `firewall-cmd --reload`, a ruleset
// flushed by the host's own tools) drops them, and they are put back; so are the broadcast copies
// when their table went on its own, and the copies follow the other networks' broadcast addresses.
// The same thread follows the groups joined on the other networks every `groupFollowPeriod`: a game's
// client joins its group and asks at once, and the answers are lost until the adapter holds it too.
class TunnelControl {
public:
    static constexpr std::chrono::milliseconds kFirewallCheckPeriod{5000};
    static constexpr std::chrono::milliseconds kGroupFollowPeriod{250};

    TunnelControl(TunnelPlatform& platform, NetworkConfig& network,
                  std::chrono::milliseconds firewallCheckPeriod = kFirewallCheckPeriod,
                  std::chrono::milliseconds groupFollowPeriod = kGroupFollowPeriod);
    ~TunnelControl();
    TunnelControl(const TunnelControl&) = delete;
    TunnelControl& operator=(const TunnelControl&) = delete;

    Reply handleUp(std::string_view body);
    Reply handleAddPeer(std::string_view body);
    // Takes the key out of the device at once, its sessions with it: an expelled member's key must not
    // open the tunnel one more time. A key that is no peer is no error.
    Reply handleRemovePeer(std::string_view body);
    Reply handleDown();
    Reply handleDebug();
    // The route of every peer and this computer's NAT as the probes see them (route_listing.h); without
    // a tunnel, only whether the platform's devices take direct paths.
    Reply handleRoutes();

    // Before serving: removes what an earlier run that did not end cleanly left: the firewall rules,
    // and the adapter, whose device would hold the tunnel's UDP port that the next session's hello
    // needs. Says what went of the adapter.
    std::vector<std::string> removeLeftovers();

    // Waits for the operation in progress, closes the device, deletes the firewall rules and refuses
    // every later operation: the daemon is ending, and a tunnel made now would outlive it.
    void closeForStop();

    // Puts the firewall rules back when a tunnel is up and a host firewall has dropped them, and the
    // broadcast copies when they went alone; a device that stopped on its own is closed, with its rules.
    void restoreFirewallRules();

    // Holds on the adapter the groups joined on the other networks now, while the tunnel copies.
    void followGroups();

private:
    // The key a peer operation names, or its refusal: the daemon stopping, no tunnel up, a bad key.
    std::expected<Key, Reply> peerKeyLocked(std::string_view publicKey);
    // The device takes a peer's text; `tag` names the operation in the log lines, `applied` is the
    // line that says it worked.
    Reply setPeerLocked(std::string_view tag, std::string_view text, std::string_view applied);
    void closeDeviceLocked();
    void deleteFirewallRulesLocked();
    void addFirewallRulesLocked();
    // The firewall rules and the broadcast copies: what the tunnel opens or changes in the host.
    void deleteHostRulesLocked();
    void dropFailedDeviceLocked();
    void watchHost(std::stop_token stop, std::chrono::milliseconds firewallPeriod,
                   std::chrono::milliseconds groupPeriod);

    TunnelPlatform& platform_;
    NetworkConfig& network_;
    // Contract names keep their documented spelling, without the trailing underscore (docs/conventions.md).
    std::mutex mu;
    std::unique_ptr<WireGuardDevice> wgDev;
    bool stopped_ = false;
    // The virtual IP the broadcast copies carry as their source; empty while there are none.
    std::string copiesSource_;
    std::mutex watchMu_;
    std::condition_variable_any watchWake_;
    // Last: stopped and joined first.
    std::jthread firewallWatch_;
};

}  // namespace quintarel::daemon
