#include "gui/servers/address_choice.h"

#include "common/net/endpoint.h"

namespace quintarel::gui {

bool isIpLiteral(std::string_view text) {
    // A zone is not part of the address proper.
    return parseIpAddress(text.substr(0, text.find('%'))).has_value();
}

std::optional<std::string> chosenAddress(const std::vector<std::string>& addresses) {
    for (const auto& text : addresses) {
        if (auto address = parseIpAddress(text); address && !unmapped(*address).v6) {
            return formatIpAddress(unmapped(*address));
        }
    }
    if (addresses.empty()) {
        return std::nullopt;
    }
    return addresses.front();
}

}  // namespace quintarel::gui
