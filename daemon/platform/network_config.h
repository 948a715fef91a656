#pragma once

#include "daemon/platform/firewall_rule.h"

#include <expected>
#include <string>
#include <string_view>

namespace quintarel::daemon {

// Why the adapter's address or MTU could not be set: the command's error and its combined output.
struct CommandFailure {
    std::string error;
    std::string output;
};

// The adapter's address and the firewall rules, set with the system's own tools. Each call runs its
// commands to their end before returning.
class NetworkConfig {
public:
    virtual ~NetworkConfig() = default;

    // Removes every rule of that name; finding none is no failure, and failures are not reported.
    virtual void deleteFirewallRule(FirewallRule rule) = 0;

    // Adds one rule of that name; failures are not reported. The room's rule also stops what arrives on
    // the adapter for any other address, and anything the computer would forward from it, whatever the
    // host's own firewall accepts.
    virtual void addFirewallRule(FirewallRule rule) = 0;

    // True only when the rules could be read and one of the two is no longer everywhere that
    // addFirewallRule puts it: a host firewall that rebuilt its tables has dropped it.
    virtual bool firewallRulesMissing() = 0;

    // Gives `adapter` the address `ip` with mask 255.255.255.0, the subnet's broadcast address and no
    // gateway.
    virtual std::expected<void, CommandFailure> setAdapterAddress(std::string_view adapter, std::string_view ip) = 0;

    // Gives `adapter` that MTU, where the adapter does not take it from the device when made.
    virtual std::expected<void, CommandFailure> setAdapterMtu(std::string_view /*adapter*/, int /*mtu*/) { return {}; }

    // Programs that choose no interface send to 255.255.255.255 and to multicast groups by the default
    // route only: their UDP datagrams (but the system's own chatter) also go into `adapter`, with `ip`
    // as their source, from now on; so do broadcasts to another network's broadcast address, as
    // broadcasts of the room, and groups joined on other interfaces are held on `adapter` too.
    // Replaces earlier copies; failures are not reported.
    virtual void copyBroadcastsInto(std::string_view adapter, std::string_view ip) = 0;

    // Ends those copies; finding none is no failure, and failures are not reported.
    virtual void stopBroadcastCopies() = 0;

    // True only when the copies could be read and are no longer there: removed by hand or by a host
    // tool, without the firewall rules. A system that makes no copies misses none.
    virtual bool broadcastCopiesMissing() { return false; }

    // The computer's other networks change (a cable plugged in, another Wi-Fi): the copies follow the
    // broadcast addresses they have now. Only while there are copies; failures are not reported.
    virtual void followOtherNetworks(std::string_view /*adapter*/) {}

    // Programs join and leave groups on the other networks at any moment: `adapter` holds the groups
    // joined there now. Cheap, so that it can run far more often than the rest. Only while there are
    // copies; failures are not reported.
    virtual void followGroups(std::string_view /*adapter*/) {}
};

}  // namespace quintarel::daemon
