#pragma once

#include "daemon/platform/linux/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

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
// those programs' sockets bound to 0.0.0.0. The kernel lets one socket hold
// net.ipv4.igmp_max_memberships groups (20 by default), so the daemon opens another socket where the
// last refuses, up to kMaxSockets: any local program may join groups, and their number must not run
// the daemon out of descriptors. Closing the sockets leaves every group.
class GroupMirror {
public:
    // Joins on the adapter of index `adapterIndex` what is joined elsewhere and not yet here, and leaves
    // what nobody holds any more; memberships the kernel refuses, or that find no room on the sockets,
    // are tried again at the next call.
    void follow(const std::set<GroupAddress>& joinedElsewhere, unsigned adapterIndex);
    // Leaves every group.
    void stop();

    static constexpr std::size_t kMaxSockets = 16;

private:
    // Joins `group` on the first socket that takes it; false when every socket that may be opened is
    // full (or none can be), so that no more are tried.
    bool join(GroupAddress group);

    std::vector<UniqueFd> sockets_;
    unsigned adapterIndex_ = 0;
    // Each group held and the index of its socket.
    std::map<GroupAddress, std::size_t> held_;
};

}  // namespace quintarel::daemon::linux_backend
