#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quintarel::gui {

// A value as JSON text to put into the page, in a script or a message. ASCII only, which also keeps
// U+2028 and U+2029 out of a script's source; invalid UTF-8 coming from outside is replaced instead of
// aborting the dump.
std::string pageJson(const nlohmann::json& value);

// The script that runs before the page's own in every document (gui/shell/bridge.js): window.App with
// one function per bound method, window.runtime.EventsOn, and window.QUINTAREL_SERVERS =
// {"es": primaryServer, "us": secondaryServer}. `channel` is the shell's part, a JavaScript function:
// it is given {settle(id, ok, value), emit(name, data)}, makes the shell's answers and events reach
// them, and returns the object whose postMessage(text) carries each call out as the JSON text
// {"id":N,"method":"...","args":[...]}. The script is ASCII as long as `channel` is.
std::string composeBridgeScript(std::string_view channel, std::string_view primaryServer,
                                std::string_view secondaryServer);

}  // namespace quintarel::gui
