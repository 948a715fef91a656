#include "common/platform/executable_path.h"
#include "common/token_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quintarel {
namespace {

TEST(TokenPath, LiesBesideTheExecutable) {
    EXPECT_EQ(tokenPathFor(std::filesystem::path("/opt/quintarel/quintarel-daemon")),
              std::filesystem::path("/opt/quintarel/quintarel_daemon.token"));
}

TEST(TokenPath, FallsBackToTheTemporaryDirectory) {
    const char* previous = std::getenv("TMPDIR");
    std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(tokenPathFor(std::nullopt), std::filesystem::path("/var/tmp/quintarel_daemon.token"));
    if (previous) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(TokenPath, RunningExecutableIsKnown) {
    auto executable = executablePath();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(getTokenPath(), executable->parent_path() / "quintarel_daemon.token");
}

}  // namespace
}  // namespace quintarel
