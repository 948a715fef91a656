#pragma once

#include <chrono>

namespace quintarel::coordinator {

// Where the coordinator reads the time: room expiry and relay index ageing. Tests move a fake one.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace quintarel::coordinator
