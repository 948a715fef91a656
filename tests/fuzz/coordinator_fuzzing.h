#pragma once

#include "common/logger.h"

#include <string_view>

namespace quintarel::coordinator::fuzzing {

// The coordinator logs rooms and bindings as they come and go; the lines would only slow the fuzzer.
inline void silenceLogs() {
    Logger::instance().setSink([](std::string_view) {});
}

}  // namespace quintarel::coordinator::fuzzing
