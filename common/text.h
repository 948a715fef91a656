#pragma once

#include <string>
#include <string_view>

namespace quintarel {

// `text` without white space (space, tab, CR, LF, VT, FF) at either end.
std::string trimmed(std::string_view text);

// `text` fit for one log line: control characters, backslashes and bytes above 0x7e written as \xNN,
// so that a value from outside can neither start a forged line nor garble the terminal.
std::string escapedForLog(std::string_view text);

}  // namespace quintarel
