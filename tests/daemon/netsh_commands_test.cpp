#include "daemon/platform/windows/netsh_commands.h"

#include <gtest/gtest.h>

namespace quintarel::daemon::netsh {
namespace {

using Args = std::vector<std::string>;

TEST(NetshCommands, TheSixArgumentLists) {
    EXPECT_EQ(deleteRuleArgs(FirewallRule::Vpn), (Args{"advfirewall", "firewall", "delete", "rule", "name=Quintarel_VPN"}));
    EXPECT_EQ(deleteRuleArgs(FirewallRule::WgUdp),
              (Args{"advfirewall", "firewall", "delete", "rule", "name=Quintarel_WG_UDP"}));
    EXPECT_EQ(addRuleArgs(FirewallRule::Vpn),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_VPN", "dir=in", "action=allow",
                    "localip=10.99.0.0/24", "protocol=ANY"}));
    EXPECT_EQ(addRuleArgs(FirewallRule::WgUdp),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_WG_UDP", "dir=in", "action=allow",
                    "protocol=UDP", "localport=51820"}));
    EXPECT_EQ(setAddressArgs("Quintarel-LAN", "10.99.0.7"),
              (Args{"interface", "ipv4", "set", "address", "name=Quintarel-LAN", "static", "10.99.0.7",
                    "255.255.255.0"}));
    EXPECT_EQ(setMtuArgs("Quintarel-LAN", 1360),
              (Args{"interface", "ipv4", "set", "subinterface", "Quintarel-LAN", "mtu=1360", "store=active"}));
}

}  // namespace
}  // namespace quintarel::daemon::netsh
