// The groups read from the kernel's membership list that the daemon holds on the adapter.
#include "daemon/platform/linux/group_mirror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quintarel::daemon::linux_backend {
namespace {

std::vector<std::string> dotted(const std::set<GroupAddress>& groups) {
    std::vector<std::string> out;
    for (GroupAddress group : groups) {
        in_addr address{group};
        out.emplace_back(::inet_ntoa(address));
    }
    std::ranges::sort(out);
    return out;
}

// As the kernel writes it: each group's address in network byte order, printed as a host number.
std::string hexOf(const char* group) {
    in_addr address{};
    ::inet_pton(AF_INET, group, &address);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", address.s_addr);
    return text;
}

std::string listing() {
    std::string text = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n";
    text += "1\tlo        :     2      V3\n\t\t\t\t" + hexOf("224.0.0.1") + "     1 0:00000000\t\t0\n";
    text += "\t\t\t\t" + hexOf("239.1.2.3") + "     1 0:00000000\t\t0\n";
    text += "2\teth0      :     6      V3\n";
    for (const char* group : {"239.255.42.99", "224.0.0.251", "224.0.0.1", "239.255.255.250", "224.0.1.20",
                              "239.255.42.99"}) {
        text += "\t\t\t\t" + hexOf(group) + "     1 0:00000000\t\t0\n";
    }
    text += "5\tQuintarel-LAN:     2      V3\n\t\t\t\t" + hexOf("239.7.7.7") + "     1 0:00000000\t\t0\n";
    text += "6\twlan0     :     1      V3\n\t\t\t\t" + hexOf("239.8.8.8") + "     1 0:00000000\t\t1\n";
    return text;
}

TEST(GroupMirror, TakesGroupsOfOtherInterfacesButTheSystemsChatter) {
    // Loopback's and the adapter's own are left alone; the local control block (all-hosts, mDNS) and
    // SSDP stay out; a group joined twice is held once.
    EXPECT_EQ(dotted(groupsJoinedElsewhere(listing(), "Quintarel-LAN")),
              (std::vector<std::string>{"224.0.1.20", "239.255.42.99", "239.8.8.8"}));
    struct Case {
        const char* name;
        std::string text;
    };
    const Case nothing[] = {
        {"empty", ""},
        {"header only", "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"},
        {"groups outside any interface", "\t\t\t\t" + hexOf("239.1.1.1") + "     1 0:00000000\t\t0\n"},
        {"not hexadecimal", "2\teth0      :     1      V3\n\t\t\t\tZZ0000E0     1 0:00000000\t\t0\n"},
    };
    for (const auto& c : nothing) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(groupsJoinedElsewhere(c.text, "Quintarel-LAN").empty());
    }
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
