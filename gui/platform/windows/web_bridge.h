#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace quintarel::gui::windows {

// The script that runs before the page's own in every document: window.App, window.runtime.EventsOn
// and window.QUINTAREL_SERVERS = {"es": primaryServer, "us": secondaryServer}. Calls leave as web
// messages, the JSON text {"id":N,"method":"...","args":[...]}; answers and events come back as web
// messages too (settleMessage, eventMessage).
std::string bridgeScript(std::string_view primaryServer, std::string_view secondaryServer);

// The web message that settles the promise of call `id`: resolved with the object, or rejected with an
// Error whose message is the error text.
std::string settleMessage(std::uint64_t id, const Result<nlohmann::json>& result);

// The web message that hands one event to the page's handlers of `name`.
std::string eventMessage(std::string_view name, const nlohmann::json& data);

}  // namespace quintarel::gui::windows
