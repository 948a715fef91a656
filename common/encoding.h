#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hexadecimal, high half of each byte first.
std::string toHex(std::span<const std::uint8_t> bytes);

// Hexadecimal of either letter case; nothing else is accepted, not even white space.
std::optional<Bytes> fromHex(std::string_view text);

// Standard Base64 alphabet with padding.
std::string toBase64(std::span<const std::uint8_t> bytes);

// Standard Base64 with the padding it needs; the URL-safe alphabet, missing padding, white space or
// trailing characters are refused.
std::optional<Bytes> fromBase64(std::string_view text);

// Bytes from the operating system's secure random source.
Bytes randomBytes(std::size_t count);

// Compares without leaking, through timing, where two texts differ; texts of different length differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quintarel
