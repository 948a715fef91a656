#pragma once

#include <string>
#include <string_view>

namespace quintarel {

// `text` without white space (space, tab, CR, LF, VT, FF) at either end.
std::string trimmed(std::string_view text);

}  // namespace quintarel
