#pragma once

#include <string>
#include <string_view>

namespace quintarel::gui {

// A query value: ASCII letters, digits and "-", "_", ".", "~" stay; a space becomes "+"; every other
// byte becomes "%" and two upper-case hexadecimal digits ("+" -> "%2B", "/" -> "%2F", "=" -> "%3D").
std::string escapeQueryValue(std::string_view value);

// One path segment: ASCII letters, digits and "-", "_", "~" stay; every other byte, the dot included
// (so that "." and ".." never act as dot-segments), becomes "%" and two upper-case hexadecimal digits.
std::string escapePathSegment(std::string_view segment);

}  // namespace quintarel::gui
