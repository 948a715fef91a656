#include "common/logger.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

namespace quintarel {
namespace {

TEST(Logger, PrefixesDateAndTimeAndEndsEachLine) {
    testing::LogCapture capture;
    logf("[INFO] IP pública obtenida: {}", "203.0.113.7");
    Logger::instance().write("[WARN] already ended\n");

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] IP pública obtenida: 203\.0\.113\.7\n$)");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[WARN] already ended\n")) << "no doubled line feed: " << lines[1];
}

TEST(Logger, ConcurrentWritersProduceWholeLines) {
    testing::LogCapture capture;
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 200; ++i) {
                logf("[DEBUG] writer {} line {} {}", w, i, std::string(100, 'x'));
            }
        });
    }
    writers.clear();

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 800u);
    std::regex shape(R"(^\S+ \S+ \[DEBUG\] writer \d line \d+ x{100}\n$)");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
}

}  // namespace
}  // namespace quintarel
