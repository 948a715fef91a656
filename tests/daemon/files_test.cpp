/*
 * Exercises the unpacking of the DLL and the writing and removal of the token file on a real
 * temporary directory, then the making of tokens, which needs no files. Results are read back from
 * disk as content, mode, group and file type, and log lines are captured to tell whether an
 * extraction was reported. Extraction also changes the working directory of the whole test
 * process, so the fixture saves it before each test and restores it afterwards.
 */
#include "daemon/extract_dll.h"
#include "daemon/platform/token_file.h"
#include "daemon/session_token.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace quintarel::daemon {
namespace {

// A file that cannot be opened reads as an empty string, so comparing two reads proves something
// only when one is known to have content.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the process has left the temporary directory
        // by the time `temp_` goes.
        std::filesystem::current_path(previous_);
    }

    // Must stay declared before `directory_`, which is initialised from it.
    quintarel::testing::TempDir temp_{"quintarel-files"};
    std::filesystem::path directory_ = temp_.path();
    std::filesystem::path previous_;
};

TEST_F(FilesTest, ExtractWritesTheBuiltInImageByteForByte) {
    auto image = wintunImage();
    ASSERT_TRUE(image.has_value()) << "the tests are built with a test image";
    quintarel::testing::LogCapture log;
    extractDLL(directory_, image);

    std::filesystem::path file = directory_ / "wintun.dll";
    std::string expected = readFile(QUINTAREL_TEST_WINTUN_IMAGE);
    // Without this, a missing reference image and a missing output would both read as empty and
    // pass as equal.
    ASSERT_FALSE(expected.empty());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content.
    EXPECT_TRUE(readFile(file) == expected) << "the file is the image, byte for byte";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_TRUE(log.contains("[Quintarel-DAEMON] wintun.dll extraído.\n"));
    EXPECT_EQ(std::filesystem::current_path(), directory_);
}

// The content differs from the image, so any overwrite would show. It is the file's presence that
// counts, not whether it matches.
TEST_F(FilesTest, ExtractLeavesAnExistingFileAlone) {
    std::ofstream(directory_ / "wintun.dll") << "older version";
    quintarel::testing::LogCapture log;
    extractDLL(directory_, wintunImage());
    EXPECT_EQ(readFile(directory_ / "wintun.dll"), "older version");
    EXPECT_FALSE(log.contains("extraído"));
}

TEST_F(FilesTest, WithoutAnImageOnlyTheWorkingDirectoryChanges) {
    quintarel::testing::LogCapture log;
    extractDLL(directory_, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "wintun.dll"));
    EXPECT_FALSE(log.contains("extraído"));
    EXPECT_EQ(std::filesystem::current_path(), directory_);
}

TEST_F(FilesTest, TokenFileHoldsOnlyTheTokenReadableByTheDirectoryGroup) {
    // With a group set on the directory, the check for group 4 below shows that the file takes its
    // group from there and not from the process.
    ASSERT_EQ(::chown(directory_.c_str(), ::geteuid(), 4), 0);  // group "adm" stands in for the install's group
    std::filesystem::path path = directory_ / "quintarel_daemon.token";
    std::ofstream(path) << "an older and longer content than the token itself, which must go entirely";
    ::chmod(path.c_str(), 0666);

    std::string token(64, 'a');
    ASSERT_TRUE(writeTokenFile(path, token).has_value());
    // Full equality shows that no tail of the longer old content is left behind the 64 new
    // characters.
    EXPECT_EQ(readFile(path), token);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The old file's 0666 must not survive: the owner may write, the group may read and others get
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(info.st_gid, 4u);

    // Nothing else is left in the directory: the file was written aside and renamed into place.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), {}), 1);

    // Removal depends on the content: the file goes only if it holds the token given, so a daemon
    // that is shutting down leaves a successor's file in place.
    removeTokenFile(path, std::string(64, 'b'));
    EXPECT_EQ(readFile(path), token) << "another daemon's token stays";
    removeTokenFile(path, token);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a file that is already gone must pass quietly.
    removeTokenFile(path, token);
}

// Opening the path for writing would follow the link and overwrite "elsewhere". A rename replaces
// the link itself.
TEST_F(FilesTest, TokenFileReplacesALinkInsteadOfWritingThroughIt) {
    std::filesystem::path target = directory_ / "elsewhere";
    std::ofstream(target) << "keep";
    const std::filesystem::path path = directory_ / "quintarel_daemon.token";
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(writeTokenFile(path, std::string(64, 'b')).has_value());
    EXPECT_EQ(readFile(target), "keep");
    // symlink_status looks at the entry without following it; plain status would report a regular
    // file even if the link were still there.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(readFile(path), std::string(64, 'b'));
}

TEST_F(FilesTest, TokenFileRefusesADirectoryEveryoneMayWrite) {
    // Mode 01777 is that of /tmp. The sticky bit does not make such a directory acceptable.
    ASSERT_EQ(::chmod(directory_.c_str(), 01777), 0);
    auto result = writeTokenFile(directory_ / "quintarel_daemon.token", std::string(64, 'b'));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("writable by every user"), std::string::npos) << result.error();
    EXPECT_FALSE(std::filesystem::exists(directory_ / "quintarel_daemon.token"));
}

// The parent directory is not created on demand, and the system's own error text reaches the
// caller.
TEST_F(FilesTest, TokenFileInAMissingDirectoryFails) {
    auto result = writeTokenFile(directory_ / "missing" / "quintarel_daemon.token", "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

TEST(SessionToken, Is64LowercaseHexAndNewEachTime) {
    auto first = makeSessionToken();
    auto second = makeSessionToken();
    // Both results may be empty, so this has to hold before they are dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex("^[0-9a-f]{64}$"))) << *first;
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace quintarel::daemon
