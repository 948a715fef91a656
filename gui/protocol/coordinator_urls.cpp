#include "gui/protocol/coordinator_urls.h"

#include "gui/protocol/url_encoding.h"

namespace quintarel::gui {

namespace {

std::string roomURL(std::string_view base, std::string_view path, std::string_view codigo) {
    return std::string(base) + std::string(path) + escapePathSegment(codigo);
}

}  // namespace

std::string createURL(std::string_view base) {
    return std::string(base) + "/crear";
}

std::string joinURL(std::string_view base, std::string_view codigo) {
    return roomURL(base, "/unirse/", codigo);
}

std::string stateURL(std::string_view base, std::string_view codigo) {
    return roomURL(base, "/estado/", codigo);
}

std::string watchURL(std::string_view base, std::string_view codigo, std::uint64_t cambios) {
    return stateURL(base, codigo) + "?esperar=" + std::to_string(cambios);
}

std::string leaveURL(std::string_view base, std::string_view codigo, std::string_view pubkey) {
    return roomURL(base, "/cerrar/", codigo) + "?pubkey=" + escapeQueryValue(pubkey);
}

std::string closeURL(std::string_view base, std::string_view codigo, std::string_view adminToken) {
    return roomURL(base, "/cerrar/", codigo) + "?admin_token=" + escapeQueryValue(adminToken);
}

std::string expelURL(std::string_view base, std::string_view codigo, std::string_view adminToken,
                     std::string_view pubkey) {
    return closeURL(base, codigo, adminToken) + "&pubkey=" + escapeQueryValue(pubkey);
}

}  // namespace quintarel::gui
