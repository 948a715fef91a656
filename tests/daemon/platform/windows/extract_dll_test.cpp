// The Wintun image written beside the executable on Windows: only where no file of its name exists.
#include "daemon/extract_dll.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>

namespace quintarel::daemon {
namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

class ExtractDll : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        directory_ = std::filesystem::temp_directory_path() /
                     (std::string("extract-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }

    // Bytes a text file would change: a line feed, a carriage return, a zero and an end-of-file mark.
    static constexpr std::array<std::uint8_t, 6> kImage{'M', 'Z', '\n', '\r', 0, 0x1a};

    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

TEST_F(ExtractDll, WritesTheImageByteForByteIntoTheFolderItMakesCurrent) {
    extractDLL(directory_, std::span<const std::uint8_t>(kImage));
    EXPECT_EQ(contentOf(directory_ / "wintun.dll"), std::string(kImage.begin(), kImage.end()));
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), directory_));
}

TEST_F(ExtractDll, LeavesAnExistingFileAloneAndWritesNothingWithoutAnImage) {
    std::ofstream(directory_ / "wintun.dll") << "older version";
    extractDLL(directory_, std::span<const std::uint8_t>(kImage));
    EXPECT_EQ(contentOf(directory_ / "wintun.dll"), "older version");

    std::filesystem::remove(directory_ / "wintun.dll");
    extractDLL(directory_, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(directory_ / "wintun.dll"));
}

}  // namespace
}  // namespace quintarel::daemon
