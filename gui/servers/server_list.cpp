#include "gui/servers/server_list.h"

namespace quintarel::gui {

std::string primaryBaseURL(std::string_view primaryHost) {
    return "https://" + std::string(primaryHost);
}

std::string secondaryBaseURL(std::string_view secondaryAddr) {
    return "http://" + std::string(secondaryAddr) + ":8000";
}

std::optional<std::string> baseURLForServer(const ServerList& servers, std::string_view serverId) {
    if (serverId == servers.primaryHost) {
        return primaryBaseURL(serverId);
    }
    if (serverId == servers.secondaryAddr) {
        return secondaryBaseURL(serverId);
    }
    return std::nullopt;
}

}  // namespace quintarel::gui
