// Arbitrary query texts for the HTTP servers' decoders: decoding never grows a text, every byte comes
// back from its "%XX" escape, there is at most one pair per item and no pair is longer than the text,
// and queryValue gives the first pair's value for its name.
#include "common/http/query.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quintarel::http;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (percentDecode(text, false).size() > text.size() || percentDecode(text, true).size() > text.size()) {
        __builtin_trap();
    }

    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string escaped;
    for (const unsigned char c : text) {
        escaped += '%';
        escaped += digits[c >> 4];
        escaped += digits[c & 0xf];
    }
    if (percentDecode(escaped, true) != text) {
        __builtin_trap();
    }

    const auto pairs = parseQuery(text);
    const auto items = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    if (pairs.size() > items) {
        __builtin_trap();
    }
    for (const auto& [key, value] : pairs) {
        if (key.size() + value.size() > text.size()) {
            __builtin_trap();
        }
    }
    if (!pairs.empty() && queryValue(pairs, pairs.front().first) != pairs.front().second) {
        __builtin_trap();
    }
    return 0;
}
