#pragma once

#include "common/result.h"

#include <cstddef>
#include <string_view>

namespace quintarel::gui {

// How deep the JSON of a coordination server may nest. Its answers need three levels (the room state,
// "clientes", a member); writing a value out, as the log lines do, takes one call per level, so a
// value nested a few hundred thousand levels deep would exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Refuses a text whose arrays and objects nest deeper than kMaxJsonDepth, counting brackets outside
// strings, before any parser builds it: "json: nested deeper than 32 levels". Text that is not JSON
// passes, for the parser to refuse.
Status withinJsonDepth(std::string_view text);

}  // namespace quintarel::gui
