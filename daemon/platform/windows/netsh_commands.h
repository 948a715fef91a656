#pragma once

#include "daemon/platform/firewall_rule.h"

#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::netsh {

// The argument lists of the "netsh" runs that set the firewall and the adapter's address on Windows,
// each element one argument (the program name is not included).

// "advfirewall firewall delete rule name=<rule>"
std::vector<std::string> deleteRuleArgs(FirewallRule rule);

// "advfirewall firewall add rule name=<rule> dir=in action=allow ..." with the rule's match.
std::vector<std::string> addRuleArgs(FirewallRule rule);

// "advfirewall firewall add rule name=Quintarel_VPN dir=in action=block remoteip=10.99.0.0/24
// localip=<every IPv4 address but the room's> protocol=ANY": the room's rule also keeps members from
// every address but the room's (10.99.0.0/24, 224.0.0.0/4, 255.255.255.255). A member can only send
// from its own room address, and the Windows firewall lets a block rule win over allow rules.
std::vector<std::string> addRoomBlockArgs();

// "advfirewall firewall add rule name=Quintarel_VPN dir=in action=allow remoteip=10.99.0.0/24
// localip=224.0.0.0/4,255.255.255.255 protocol=ANY": the members' broadcasts and multicast, which the
// room's allow (its local addresses, 10.99.0.255 among them) does not cover.
std::vector<std::string> addRoomBroadcastArgs();

// "interface ipv4 set interface interface=<adapter> forwarding=disabled weakhostreceive=disabled
// store=active": nothing that arrives on the adapter is routed on, even where IP routing is on (the
// firewall's rules do not see forwarded packets), nor taken for an address of another interface.
std::vector<std::string> confineAdapterArgs(std::string_view adapter);

// "interface ipv4 set address name=<adapter> static <ip> 255.255.255.0"
std::vector<std::string> setAddressArgs(std::string_view adapter, std::string_view ip);

// "interface ipv4 set subinterface <adapter> mtu=<mtu> store=active": a Wintun adapter starts with
// 65535, which would let the system send packets no path through the relay carries whole.
std::vector<std::string> setMtuArgs(std::string_view adapter, int mtu);

// "interface ipv4 set interface interface=<adapter> metric=<metric> store=active": Windows sends a
// datagram to 255.255.255.255 or to a multicast group from a socket that chose no interface out of the
// interface with the lowest metric only, so a low one takes games' discovery into the room.
std::vector<std::string> setMetricArgs(std::string_view adapter, int metric);

}  // namespace quintarel::daemon::netsh
