#include "common/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quintarel {

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    return text;
}

void Logger::write(std::string_view message) {
    std::string line = logTimestamp();
    line.append(message);
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    std::lock_guard lock(mu_);
    if (sink_) {
        sink_(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void Logger::setSink(Sink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
}

void fatal(std::string_view message) {
    Logger::instance().write(message);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace quintarel
