#pragma once

#include <string>
#include <string_view>

namespace quintarel::windows {

// UTF-8 to the UTF-16 of the system's wide calls, and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's description of an error code (GetLastError's), on one line.
std::string errorText(unsigned long code);

}  // namespace quintarel::windows
