#include "gui/platform/linux/bridge_script.h"

#include "gui/shell/page_bridge.h"

#include <fmt/format.h>

namespace quintarel::gui {

namespace {

using nlohmann::json;

// WebKit's part of the bridge: calls go to the message handler, and the shell reaches the page's side
// by evaluating __quintarelBridge.settle(id, ok, value) and __quintarelBridge.emit(name, data).
constexpr std::string_view kChannelStart = R"JS((bridge) => {
    const channel = window.webkit.messageHandlers[)JS";
constexpr std::string_view kChannelEnd = R"JS(];
    Object.defineProperty(window, '__quintarelBridge', { value: Object.freeze(bridge) });
    return channel;
  })JS";

}  // namespace

std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer) {
    std::string channel(kChannelStart);
    channel += pageJson(std::string(kBridgeHandlerName));
    channel += kChannelEnd;
    return composeBridgeScript(channel, primaryServer, secondaryServer);
}

std::string settleScript(std::uint64_t id, const Result<json>& result) {
    if (result) {
        return fmt::format("window.__quintarelBridge.settle({}, true, {});", id, pageJson(*result));
    }
    return fmt::format("window.__quintarelBridge.settle({}, false, {});", id, pageJson(result.error()));
}

std::string emitScript(std::string_view name, const json& data) {
    return fmt::format("window.__quintarelBridge.emit({}, {});", pageJson(std::string(name)), pageJson(data));
}

}  // namespace quintarel::gui
