#include "gui/servers/platform/address_lookup.h"

#include "common/platform/socket_address.h"

#include <netdb.h>

#include <memory>
#include <string>

namespace quintarel::gui::platform {

Result<std::vector<IpAddress>> lookupAddresses(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (int code = getaddrinfo(name.c_str(), nullptr, &hints, &found); code != 0) {
        return fail("lookup " + name + ": " + gai_strerror(code));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    return ipAddressesOf(list.get());
}

}  // namespace quintarel::gui::platform
