#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace quintarel::testing {

// A new folder of its own under the system's temporary folder, removed with all it holds at the end.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "quintarel-test") {
#ifdef _WIN32
        // The Windows C runtime has no mkdtemp: a random name, taken only when nobody holds it yet.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             (std::string(prefix) + "-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
            }
        }
        if (path_.empty()) {
            throw std::system_error(EEXIST, std::generic_category(), "no free temporary folder for " + std::string(prefix));
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        }
        path_ = pattern;
#endif
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quintarel::testing
