#include "common/platform/executable_path.h"
#include "common/token_path.h"

#include <gtest/gtest.h>

namespace quintarel {
namespace {

TEST(TokenPath, LiesBesideTheExecutable) {
    EXPECT_EQ(tokenPathFor(std::filesystem::path("C:\\Program Files\\Quintarel\\quintarel-daemon.exe")),
              std::filesystem::path("C:\\Program Files\\Quintarel\\quintarel_daemon.token"));
}

TEST(TokenPath, FallsBackToTheTemporaryDirectory) {
    EXPECT_EQ(tokenPathFor(std::nullopt), std::filesystem::temp_directory_path() / "quintarel_daemon.token");
}

TEST(TokenPath, RunningExecutableIsKnown) {
    auto executable = executablePath();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(executable->extension(), ".exe");
    EXPECT_EQ(getTokenPath(), executable->parent_path() / "quintarel_daemon.token");
}

}  // namespace
}  // namespace quintarel
