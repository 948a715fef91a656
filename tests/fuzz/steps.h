#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace quintarel::fuzzing {

// Between the steps of an input that plays a sequence of events. Found with memmem, whose arguments
// libFuzzer watches, so mutations soon learn to insert it.
inline constexpr std::string_view kStepSeparator = "\n--\n";

// Calls `step` with each non-empty part of the input between separators, in order.
template <typename Step>
void forEachStep(const std::uint8_t* data, std::size_t size, Step&& step) {
    const char* cursor = reinterpret_cast<const char*>(data);
    const char* const end = cursor + size;
    while (cursor < end) {
        const void* found = ::memmem(cursor, static_cast<std::size_t>(end - cursor), kStepSeparator.data(),
                                     kStepSeparator.size());
        const char* const stop = found != nullptr ? static_cast<const char*>(found) : end;
        if (stop > cursor) {
            step(std::span(reinterpret_cast<const std::uint8_t*>(cursor), static_cast<std::size_t>(stop - cursor)));
        }
        cursor = stop == end ? end : stop + kStepSeparator.size();
    }
}

}  // namespace quintarel::fuzzing
