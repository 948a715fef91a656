#pragma once

#include "daemon/platform/linux/unique_fd.h"

#include <cstdint>
#include <set>
#include <string_view>

namespace quintarel::daemon::linux_backend {

// An IPv4 group as the kernel lists it: the address in network byte order.
using GroupAddress = std::uint32_t;

// The groups that sockets of this computer joined on interfaces other than `adapter` and loopback,
// read from the text of /proc/net/igmp, but the local network control block 224.0.0.0/24 (all-hosts,
// mDNS, LLMNR and the like, which no router carries) and SSDP's 239.255.255.250: the system's chatter
// stays on its own LAN. Lines that are not a listing's are skipped.
std::set<GroupAddress> groupsJoinedElsewhere(std::string_view procNetIgmp, std::string_view adapter);

// Holds on the adapter the groups that programs joined on another interface (most join with no
// interface, which Linux puts on the default route's), so that the room's datagrams for them reach
// those programs' sockets bound to 0.0.0.0. One socket of the daemon's holds every membership;
// closing it leaves them all.
class GroupMirror {
public:
    // Joins on the adapter of index `adapterIndex` what is joined elsewhere and not yet here, and leaves
    // what nobody holds any more; memberships the kernel refuses are tried again at the next call.
    void follow(const std::set<GroupAddress>& joinedElsewhere, unsigned adapterIndex);
    // Leaves every group.
    void stop();

private:
    UniqueFd socket_;
    unsigned adapterIndex_ = 0;
    std::set<GroupAddress> held_;
};

}  // namespace quintarel::daemon::linux_backend
