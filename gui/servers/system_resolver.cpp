#include "gui/servers/name_resolver.h"

#include "gui/servers/platform/address_lookup.h"

#include <algorithm>
#include <memory>

namespace quintarel::gui {

namespace {

class SystemResolver final : public NameResolver {
public:
    Result<std::vector<std::string>> lookup(std::string_view host) override {
        Result<std::vector<IpAddress>> found = platform::lookupAddresses(host);
        if (!found) {
            return fail(found.error());
        }
        std::vector<std::string> addresses;
        for (const IpAddress& address : *found) {
            std::string text = formatIpAddress(address);
            if (std::ranges::find(addresses, text) == addresses.end()) {
                addresses.push_back(std::move(text));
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
