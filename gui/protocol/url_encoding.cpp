#include "gui/protocol/url_encoding.h"

namespace quintarel::gui {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void appendEscaped(std::string& out, unsigned char c) {
    out.push_back('%');
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0f]);
}

}  // namespace

std::string escapeQueryValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string escapePathSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size() * 3);
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (isAlnum(c) || c == '-' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

}  // namespace quintarel::gui
