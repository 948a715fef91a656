#include "gui/servers/name_resolver.h"

#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/winsock_ready.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>

namespace quintarel::gui {

namespace {

class SystemResolver final : public NameResolver {
public:
    Result<std::vector<std::string>> lookup(std::string_view host) override {
        const std::string name(host);
        if (!platform::winsockReady()) {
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
        std::vector<std::string> addresses;
        for (const ADDRINFOW* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* raw = nullptr;
            if (entry->ai_family == AF_INET) {
                raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            } else if (entry->ai_family == AF_INET6) {
                raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            } else {
                continue;
            }
            if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) {
                continue;
            }
            if (std::ranges::find(addresses, text) == addresses.end()) {
                addresses.emplace_back(text);
            }
        }
        return addresses;
    }
};

}  // namespace

std::unique_ptr<NameResolver> makeSystemResolver() {
    return std::make_unique<SystemResolver>();
}

}  // namespace quintarel::gui
