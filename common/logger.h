#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quintarel {

// The process-wide logger: each message becomes one whole line on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "). Lines from concurrent threads never interleave.
class Logger {
public:
    // Receives each finished line, prefix and line feed included.
    using Sink = std::function<void(std::string_view line)>;

    static Logger& instance();

    void write(std::string_view message);

    // Sends lines to `sink` instead of standard error; an empty sink restores standard error.
    void setSink(Sink sink);

private:
    Logger() = default;

    std::mutex mu_;
    Sink sink_;
};

std::string logTimestamp();

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    Logger::instance().write(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the fatal line and ends the process at once with exit status 1; nothing else is cleaned up.
[[noreturn]] void fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> format, Args&&... args) {
    fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quintarel
