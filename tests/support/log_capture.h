#pragma once

#include "common/logger.h"

#include <mutex>
#include <string>
#include <vector>

namespace quintarel::testing {

// Collects the process logger's lines for the life of the object, instead of standard error.
class LogCapture {
public:
    LogCapture() {
        Logger::instance().setSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { Logger::instance().setSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

    // All lines joined, for substring checks.
    std::string text() const {
        std::string all;
        for (const auto& line : lines()) {
            all += line;
        }
        return all;
    }

    bool contains(std::string_view fragment) const { return text().find(fragment) != std::string::npos; }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace quintarel::testing
