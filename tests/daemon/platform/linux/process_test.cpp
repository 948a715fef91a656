// Running system commands: PATH lookup, arguments and output, inherited descriptors.
#include "daemon/platform/linux/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace quintarel::daemon::linux_backend {
namespace {

TEST(Process, FindsProgramsOnlyInAbsolutePathEntries) {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ".:bin:/usr/bin", 1);
    EXPECT_EQ(findProgram("env"), std::optional<std::string>("/usr/bin/env"));
    EXPECT_EQ(findProgram("no-such-program-here"), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(Process, RunsWithArgumentsAndCapturesOutput) {
    auto result = systemCommandRunner().run({"sh", "-c", "echo out; echo err >&2; exit 3", "ignored"});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exitStatus, 3);
    EXPECT_EQ(result->output, "out\nerr\n");
    EXPECT_EQ(describeExit(3), "exit status 3");

    auto literal = systemCommandRunner().run({"echo", "$HOME;", "`id`"});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(literal->output, "$HOME; `id`\n") << "arguments reach the program untouched";

    auto missing = systemCommandRunner().run({"no-such-program-here"});
    ASSERT_FALSE(missing.has_value());
}

TEST(Process, ChildrenInheritNoOtherDescriptor) {
    int opened = ::open("/dev/null", O_RDONLY);
    int fd = ::fcntl(opened, F_DUPFD, 100);  // without FD_CLOEXEC on purpose
    ::close(opened);
    ASSERT_GE(fd, 100);
    auto result = systemCommandRunner().run({"ls", "/proc/self/fd"});
    ::close(fd);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output.find(std::to_string(fd) + "\n"), std::string::npos) << result->output;
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
