#include "daemon/platform/linux/network_broadcasts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace quintarel::daemon::linux_backend {
namespace {

// An IPv4 address of an entry, in host order.
std::uint32_t hostOrder(const sockaddr* address) {
    sockaddr_in inet{};
    std::copy_n(reinterpret_cast<const unsigned char*>(address), sizeof inet, reinterpret_cast<unsigned char*>(&inet));
    return ntohl(inet.sin_addr.s_addr);
}

}  // namespace

std::vector<std::string> otherBroadcastAddresses(std::string_view adapter) {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_BROADCAST) == 0 ||
            std::string_view(entry->ifa_name) == adapter) {
            continue;
        }
        // Computed, not read from ifa_broadaddr: that field holds the peer of a point-to-point address
        // (a unicast address whose traffic would be copied) and the own address where none was given.
        // The kernel takes the all-ones host address of every network of /30 or wider as a broadcast.
        const std::uint32_t mask = hostOrder(entry->ifa_netmask);
        const std::uint32_t broadcast = hostOrder(entry->ifa_addr) | ~mask;
        // 255.255.255.255 (an address of /0) has a copy of its own.
        if ((~mask & 0x3u) != 0x3u || broadcast == INADDR_BROADCAST) {
            continue;
        }
        const in_addr address{htonl(broadcast)};
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    std::ranges::sort(addresses);
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

}  // namespace quintarel::daemon::linux_backend
