// The directed broadcasts read from a namespace's own interfaces: only each network's broadcast
// address, never a unicast address that the interface listing puts in the broadcast field.
#include "daemon/platform/linux/network_broadcasts.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <gtest/gtest.h>

namespace quintarel::daemon::linux_backend {
namespace {

using namespace quintarel::daemon::testing;

TEST(NetworkBroadcasts, EachNetworksBroadcastAddressAndNoUnicastOne) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    NetworkNamespace here("qd-bcast");
    mustRun({"ip", "-n", here.name(), "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    mustRun({"ip", "-n", here.name(), "link", "add", "Quintarel-LAN", "type", "veth", "peer", "name", "room1"});
    for (const char* link : {"lan0", "Quintarel-LAN"}) {
        mustRun({"ip", "-n", here.name(), "link", "set", link, "up"});
    }
    mustRun({"ip", "-n", here.name(), "address", "add", "10.99.0.1/24", "broadcast", "+", "dev", "Quintarel-LAN"});
    const std::vector<std::vector<std::string>> addresses = {
        {"192.168.5.1/24", "broadcast", "+"},
        // No broadcast given: the kernel still takes the network's as one.
        {"192.168.8.1/24"},
        // A broadcast given as the limited one: the network's is still the kernel's.
        {"192.168.9.1/24", "broadcast", "255.255.255.255"},
        {"169.254.3.4/16", "broadcast", "+"},
        // A point-to-point address: the listing names the peer, a unicast address, as the broadcast.
        {"10.1.1.1", "peer", "10.1.1.2"},
        // Networks without a broadcast address: the listing names the interface's own address.
        {"192.168.6.1/31", "broadcast", "+"},
        {"192.168.7.1/32", "broadcast", "+"},
    };
    for (const auto& address : addresses) {
        std::vector<std::string> argv{"ip", "-n", here.name(), "address", "add"};
        argv.insert(argv.end(), address.begin(), address.end());
        argv.insert(argv.end(), {"dev", "lan0"});
        mustRun(argv);
    }
    std::vector<std::string> found;
    inNetworkNamespace(here.name(), [&] { found = otherBroadcastAddresses("Quintarel-LAN"); });
    EXPECT_EQ(found, (std::vector<std::string>{"169.254.255.255", "192.168.5.255", "192.168.8.255", "192.168.9.255"}));
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
