#include "daemon/platform/windows/netsh_commands.h"

namespace quintarel::daemon::netsh {

std::vector<std::string> deleteRuleArgs(FirewallRule rule) {
    return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(ruleName(rule))};
}

std::vector<std::string> addRuleArgs(FirewallRule rule) {
    std::vector<std::string> args{"advfirewall", "firewall", "add",         "rule",
                                  "name=" + std::string(ruleName(rule)), "dir=in", "action=allow"};
    if (rule == FirewallRule::Vpn) {
        args.insert(args.end(), {"localip=" + std::string(kVirtualLan), "protocol=ANY"});
    } else {
        args.insert(args.end(), {"protocol=UDP", "localport=51820"});
    }
    return args;
}

namespace {

// A rule of the room's name for what comes from the members' addresses to `localAddresses`.
std::vector<std::string> fromMembersArgs(std::string_view action, std::string_view localAddresses) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + std::string(ruleName(FirewallRule::Vpn)),
            "dir=in",
            "action=" + std::string(action),
            "remoteip=" + std::string(kVirtualLan),
            "localip=" + std::string(localAddresses),
            "protocol=ANY"};
}

}  // namespace

std::vector<std::string> addRoomBlockArgs() {
    // netsh has no negation: the ranges around 10.99.0.0/24, 224.0.0.0/4 and 255.255.255.255.
    return fromMembersArgs("block", "0.0.0.0-10.98.255.255,10.99.1.0-223.255.255.255,240.0.0.0-255.255.255.254");
}

std::vector<std::string> addRoomBroadcastArgs() {
    return fromMembersArgs("allow", "224.0.0.0/4,255.255.255.255");
}

std::vector<std::string> confineAdapterArgs(std::string_view adapter) {
    return {"interface",           "ipv4", "set", "interface", "interface=" + std::string(adapter),
            "forwarding=disabled", "weakhostreceive=disabled", "store=active"};
}

std::vector<std::string> setAddressArgs(std::string_view adapter, std::string_view ip) {
    return {"interface", "ipv4", "set", "address", "name=" + std::string(adapter), "static", std::string(ip),
            "255.255.255.0"};
}

std::vector<std::string> setMtuArgs(std::string_view adapter, int mtu) {
    return {"interface", "ipv4", "set", "subinterface", std::string(adapter), "mtu=" + std::to_string(mtu),
            "store=active"};
}

std::vector<std::string> setMetricArgs(std::string_view adapter, int metric) {
    return {"interface",
            "ipv4",
            "set",
            "interface",
            "interface=" + std::string(adapter),
            "metric=" + std::to_string(metric),
            "store=active"};
}

}  // namespace quintarel::daemon::netsh
