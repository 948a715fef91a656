// The daemon's memberships on an adapter in a namespace of the test's own, as the kernel lists them.
#include "daemon/platform/linux/group_mirror.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <iterator>

namespace quintarel::daemon::linux_backend {
namespace {

using namespace quintarel::daemon::testing;

// The groups held on interfaces but `other` (and loopback), read by the calling thread in its namespace.
std::size_t groupsHeldBesides(std::string_view other) {
    std::ifstream file("/proc/thread-self/net/igmp");
    const std::string listing{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return groupsJoinedElsewhere(listing, other).size();
}

TEST(GroupMirrorNamespace, HoldsMoreGroupsThanOneSocketMayJoinUpToItsSockets) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    NetworkNamespace here("qd-groups");
    mustRun({"ip", "-n", here.name(), "link", "add", "Quintarel-LAN", "type", "veth", "peer", "name", "lan0"});
    mustRun({"ip", "-n", here.name(), "link", "set", "Quintarel-LAN", "up"});
    // Past the kernel's 20 memberships a socket by default.
    std::set<GroupAddress> joined;
    for (int host = 1; host <= 45; ++host) {
        joined.insert(htonl(0xEF010000u + static_cast<unsigned>(host)));
    }
    inNetworkNamespace(here.name(), [&] {
        const unsigned adapter = ::if_nametoindex("Quintarel-LAN");
        ASSERT_NE(adapter, 0u);
        GroupMirror mirror;
        mirror.follow(joined, adapter);
        EXPECT_EQ(groupsHeldBesides("lan0"), joined.size());
        std::set<GroupAddress> fewer(joined.begin(), std::next(joined.begin(), 10));
        mirror.follow(fewer, adapter);
        EXPECT_EQ(groupsHeldBesides("lan0"), fewer.size());
        mirror.follow(joined, adapter);
        EXPECT_EQ(groupsHeldBesides("lan0"), joined.size());
        mirror.stop();
        EXPECT_EQ(groupsHeldBesides("lan0"), 0u);

        // However many groups local programs join, the daemon's descriptors stay bounded.
        std::set<GroupAddress> many;
        for (unsigned host = 1; host <= 400; ++host) {
            many.insert(htonl(0xEF020000u + host));
        }
        mirror.follow(many, adapter);
        EXPECT_EQ(groupsHeldBesides("lan0"), GroupMirror::kMaxSockets * 20);
    });
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
