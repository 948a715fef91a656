#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// What the user reads when "/up" named its cause (common/up_cause.h): what happened, now that the
// service did answer, and what to do. None for a code this program does not know.
std::optional<std::string> upCauseSentence(std::string_view cause);

}  // namespace quintarel::gui
