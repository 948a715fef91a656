#pragma once

#include <chrono>

namespace quintarel {

// A point on the monotonic clock, which deadlines, timers and rates are measured on.
using Instant = std::chrono::steady_clock::time_point;

}  // namespace quintarel
