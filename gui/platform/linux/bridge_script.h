#pragma once

#include "common/result.h"
#include "gui/shell/call_message.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The script message handler that carries the page's calls: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kBridgeHandlerName = "quintarel";

// The user script that runs before the page's own: window.App, window.runtime.EventsOn and
// window.QUINTAREL_SERVERS = {"es": primaryServer, "us": secondaryServer}. Calls leave through the
// message handler; the shell answers and hands over events by evaluating settleScript and emitScript.
std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer);

// The script that settles the promise of call `id`: resolved with the object, or rejected with an Error
// whose message is the error text.
std::string settleScript(std::uint64_t id, const Result<nlohmann::json>& result);

// The script that hands one event to the page's handlers of `name`.
std::string emitScript(std::string_view name, const nlohmann::json& data);

}  // namespace quintarel::gui
