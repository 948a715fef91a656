#include "gui/servers/platform/address_lookup.h"

#include "common/platform/socket_address.h"
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/winsock_ready.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>
#include <string>

namespace quintarel::gui::platform {

Result<std::vector<IpAddress>> lookupAddresses(std::string_view host) {
    const std::string name(host);
    if (!winsockReady()) {
        return fail("lookup " + name + ": Winsock could not be started");
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_DGRAM;
    ADDRINFOW* found = nullptr;
    // The wide call takes international names as they are typed.
    const std::wstring wide = windows::widen(name);
    if (int code = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &found); code != 0) {
        return fail("lookup " + name + ": " + windows::errorText(static_cast<unsigned long>(code)));
    }
    std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> list(found, ::FreeAddrInfoW);
    return ipAddressesOf(list.get());
}

}  // namespace quintarel::gui::platform
