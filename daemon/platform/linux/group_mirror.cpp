#include "daemon/platform/linux/group_mirror.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace quintarel::daemon::linux_backend {
namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        found.push_back(line.substr(start, end - start));
        at = end;
    }
    return found;
}

// Read byte by byte: the address is stored in network order whatever the host's own.
bool isChatter(GroupAddress group) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&group);
    const bool controlBlock = bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0;
    const bool ssdp = bytes[0] == 239 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 250;
    return controlBlock || ssdp;
}

bool setMembership(int socket, int option, GroupAddress group, unsigned adapterIndex) {
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = group;
    request.imr_ifindex = static_cast<int>(adapterIndex);
    return ::setsockopt(socket, IPPROTO_IP, option, &request, sizeof request) == 0;
}

}  // namespace

std::set<GroupAddress> groupsJoinedElsewhere(std::string_view procNetIgmp, std::string_view adapter) {
    std::set<GroupAddress> groups;
    bool counted = false;
    std::size_t at = 0;
    while (at < procNetIgmp.size()) {
        std::size_t end = procNetIgmp.find('\n', at);
        end = end == std::string_view::npos ? procNetIgmp.size() : end;
        const std::string_view line = procNetIgmp.substr(at, end - at);
        at = end + 1;
        const std::vector<std::string_view> fields = words(line);
        if (fields.size() < 2) {
            continue;
        }
        if (line[0] != '\t' && line[0] != ' ') {
            // "<index>\t<device padded to 10>: <count> <querier>" opens an interface's groups; a long
            // name meets its colon. The heading ("Idx Device ...") opens none.
            std::string_view device = fields[1];
            if (device.ends_with(':')) {
                device.remove_suffix(1);
            }
            counted = fields[0] != "Idx" && device != adapter && device != "lo";
            continue;
        }
        if (!counted || fields[0].size() != 8) {
            continue;
        }
        GroupAddress group = 0;
        const auto parsed = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), group, 16);
        if (parsed.ec == std::errc() && parsed.ptr == fields[0].data() + fields[0].size() && !isChatter(group)) {
            groups.insert(group);
        }
    }
    return groups;
}

void GroupMirror::follow(const std::set<GroupAddress>& joinedElsewhere, unsigned adapterIndex) {
    if (adapterIndex != adapterIndex_) {
        stop();
        adapterIndex_ = adapterIndex;
    }
    if (adapterIndex == 0) {
        return;
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (!joinedElsewhere.contains(it->first)) {
            (void)setMembership(sockets_[it->second].get(), IP_DROP_MEMBERSHIP, it->first, adapterIndex);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    for (GroupAddress group : joinedElsewhere) {
        if (!held_.contains(group) && !join(group)) {
            return;
        }
    }
}

bool GroupMirror::join(GroupAddress group) {
    for (std::size_t index = 0; index < kMaxSockets; ++index) {
        if (index == sockets_.size()) {
            UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (socket.get() < 0) {
                return false;
            }
            sockets_.push_back(std::move(socket));
        }
        if (setMembership(sockets_[index].get(), IP_ADD_MEMBERSHIP, group, adapterIndex_)) {
            held_.emplace(group, index);
            return true;
        }
        // ENOBUFS: this socket holds as many as the kernel allows one socket. Another refusal is this
        // group's alone: it is tried again at the next call, and the others go on.
        if (errno != ENOBUFS) {
            return true;
        }
    }
    return false;
}

void GroupMirror::stop() {
    sockets_.clear();
    held_.clear();
    adapterIndex_ = 0;
}

}  // namespace quintarel::daemon::linux_backend
