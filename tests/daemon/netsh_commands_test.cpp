#include "daemon/platform/windows/netsh_commands.h"

#include <gtest/gtest.h>

namespace quintarel::daemon::netsh {
namespace {

using Args = std::vector<std::string>;

TEST(NetshCommands, TheArgumentLists) {
    EXPECT_EQ(deleteRuleArgs(FirewallRule::Vpn), (Args{"advfirewall", "firewall", "delete", "rule", "name=Quintarel_VPN"}));
    EXPECT_EQ(deleteRuleArgs(FirewallRule::WgUdp),
              (Args{"advfirewall", "firewall", "delete", "rule", "name=Quintarel_WG_UDP"}));
    EXPECT_EQ(addRuleArgs(FirewallRule::Vpn),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_VPN", "dir=in", "action=allow",
                    "localip=10.99.0.0/24", "protocol=ANY"}));
    EXPECT_EQ(addRuleArgs(FirewallRule::WgUdp),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_WG_UDP", "dir=in", "action=allow",
                    "protocol=UDP", "localport=51820"}));
    EXPECT_EQ(addRoomBlockArgs(),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_VPN", "dir=in", "action=block",
                    "remoteip=10.99.0.0/24",
                    "localip=0.0.0.0-10.98.255.255,10.99.1.0-223.255.255.255,240.0.0.0-255.255.255.254",
                    "protocol=ANY"}));
    EXPECT_EQ(addRoomBroadcastArgs(),
              (Args{"advfirewall", "firewall", "add", "rule", "name=Quintarel_VPN", "dir=in", "action=allow",
                    "remoteip=10.99.0.0/24", "localip=224.0.0.0/4,255.255.255.255", "protocol=ANY"}));
    EXPECT_EQ(confineAdapterArgs("Quintarel-LAN"),
              (Args{"interface", "ipv4", "set", "interface", "interface=Quintarel-LAN", "forwarding=disabled",
                    "weakhostreceive=disabled", "store=active"}));
    EXPECT_EQ(setAddressArgs("Quintarel-LAN", "10.99.0.7"),
              (Args{"interface", "ipv4", "set", "address", "name=Quintarel-LAN", "static", "10.99.0.7",
                    "255.255.255.0"}));
    EXPECT_EQ(setMtuArgs("Quintarel-LAN", 1360),
              (Args{"interface", "ipv4", "set", "subinterface", "Quintarel-LAN", "mtu=1360", "store=active"}));
    EXPECT_EQ(setMetricArgs("Quintarel-LAN", 1),
              (Args{"interface", "ipv4", "set", "interface", "interface=Quintarel-LAN", "metric=1", "store=active"}));
}

}  // namespace
}  // namespace quintarel::daemon::netsh
