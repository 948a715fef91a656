#include "gui/platform/windows/web_bridge.h"

#include "gui/shell/page_bridge.h"

namespace quintarel::gui::windows {

namespace {

using nlohmann::json;

// WebView2's part of the bridge: calls and answers both travel as web messages over
// window.chrome.webview; an answer or event is an object told apart by its "kind".
constexpr std::string_view kChannel = R"JS((bridge) => {
    const channel = window.chrome.webview;
    channel.addEventListener('message', (event) => {
      const message = event.data;
      if (message === null || typeof message !== 'object') return;
      if (message.kind === 'settle') bridge.settle(message.id, message.ok, message.value);
      else if (message.kind === 'event') bridge.emit(message.name, message.data);
    });
    return channel;
  })JS";

}  // namespace

std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer) {
    return composeBridgeScript(kChannel, primaryServer, secondaryServer);
}

std::string settleMessage(std::uint64_t id, const Result<json>& result) {
    json message = {{"kind", "settle"}, {"id", id}, {"ok", result.has_value()}};
    message["value"] = result ? *result : json(result.error());
    return pageJson(message);
}

std::string eventMessage(std::string_view name, const json& data) {
    return pageJson(json{{"kind", "event"}, {"name", name}, {"data", data}});
}

}  // namespace quintarel::gui::windows
