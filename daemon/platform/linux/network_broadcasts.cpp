#include "daemon/platform/linux/network_broadcasts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace quintarel::daemon::linux_backend {

std::vector<std::string> otherBroadcastAddresses(std::string_view adapter) {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_broadaddr == nullptr ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_BROADCAST) == 0 ||
            std::string_view(entry->ifa_name) == adapter) {
            continue;
        }
        sockaddr_in broadcast{};
        std::copy_n(reinterpret_cast<const unsigned char*>(entry->ifa_broadaddr), sizeof broadcast,
                    reinterpret_cast<unsigned char*>(&broadcast));
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &broadcast.sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    std::ranges::sort(addresses);
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

}  // namespace quintarel::daemon::linux_backend
