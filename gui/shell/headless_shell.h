#pragma once

#include "gui/shell/bound_object.h"

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace quintarel::gui {

// Binds `app` to JSON lines instead of a window. Each input line is one call,
// {"id":N,"method":"CrearMundo","args":["Ana"]}, answered by one line {"id":N,"result":{...}} (or
// {"id":N,"error":"..."} when the call itself cannot be made); events become {"event":...,"data":...}.
// The startup hook and every call run on threads of their own, so calls overlap as they do under the
// window; a call's thread is joined soon after it has answered. When the input ends, running calls are
// awaited and the shutdown hook runs; then this returns.
void runHeadlessShell(BoundObject& app, std::istream& in, std::ostream& out);

// The next input line, or none when the input has ended (or the program was asked to stop).
using LineSource = std::function<std::optional<std::string>()>;
void runHeadlessShell(BoundObject& app, const LineSource& nextLine, std::ostream& out);

}  // namespace quintarel::gui
