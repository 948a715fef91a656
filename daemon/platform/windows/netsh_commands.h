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

// "interface ipv4 set address name=<adapter> static <ip> 255.255.255.0"
std::vector<std::string> setAddressArgs(std::string_view adapter, std::string_view ip);

// "interface ipv4 set subinterface <adapter> mtu=<mtu> store=active": a Wintun adapter starts with
// 65535, which would let the system send packets no path through the relay carries whole.
std::vector<std::string> setMtuArgs(std::string_view adapter, int mtu);

}  // namespace quintarel::daemon::netsh
