#include "common/encoding.h"

#include "common/sodium.h"

#include <sodium.h>

#include <algorithm>

namespace quintarel {

std::string toHex(std::span<const std::uint8_t> bytes) {
    ensureSodium();
    if (bytes.empty()) {
        return {};
    }
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

std::optional<Bytes> fromHex(std::string_view text) {
    ensureSodium();
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    if (text.empty()) {
        return Bytes{};
    }
    Bytes bytes(text.size() / 2);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end) != 0 ||
        end != text.data() + text.size() || length != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

std::string toBase64(std::span<const std::uint8_t> bytes) {
    ensureSodium();
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    if (bytes.empty()) {
        return {};
    }
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.pop_back();
    return text;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    // The library's decoder takes some bytes above 0x7f for alphabet characters, which would give
    // one key several texts.
    const auto inAlphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/' || c == '=';
    };
    if (!std::ranges::all_of(text, inAlphabet)) {
        return std::nullopt;
    }
    ensureSodium();
    Bytes bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

Bytes randomBytes(std::size_t count) {
    ensureSodium();
    Bytes bytes(count);
    if (count == 0) {
        return bytes;
    }
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    ensureSodium();
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quintarel
