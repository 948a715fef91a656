#include "gui/shell/page_bridge.h"

#include "gui/shell/call_message.h"
#include "gui/shell/page_assets.h"
#include "gui/shell/window_calls.h"

#include <span>

namespace quintarel::gui {

// gui/shell/bridge.js, built into the program by gui/embed_page.cmake.
std::span<const PageFile> bridgeTemplate();

namespace {

using nlohmann::json;

void replaceOnce(std::string& text, std::string_view placeholder, std::string_view value) {
    text.replace(text.find(placeholder), placeholder.size(), value);
}

}  // namespace

std::string pageJson(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string composeBridgeScript(std::string_view channel, std::string_view primaryServer,
                                std::string_view secondaryServer) {
    json methods = json::array();
    for (std::string_view method : kAppMethods) {
        methods.push_back(method);
    }
    for (std::string_view method : kWindowMethods) {
        methods.push_back(method);
    }
    json servers = json::object();
    servers["es"] = primaryServer;
    servers["us"] = secondaryServer;
    std::string script(bridgeTemplate().front().content);
    replaceOnce(script, "@CHANNEL@", channel);
    replaceOnce(script, "@METHODS@", pageJson(methods));
    replaceOnce(script, "@SERVERS@", pageJson(servers));
    return script;
}

}  // namespace quintarel::gui
