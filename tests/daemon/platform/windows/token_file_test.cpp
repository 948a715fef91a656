#include "daemon/platform/token_file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quintarel::daemon {
namespace {

const std::string kToken(64, 'a');
const std::string kOtherToken(64, 'b');

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The file's access rules in the system's text form.
std::wstring accessOf(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    wchar_t* text = nullptr;
    std::wstring result;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        result = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return result;
}

constexpr wchar_t kExpectedAccess[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";

// Whether files in `directory` keep the access rules they are created with (wine's do not: it derives
// them from the Unix mode).
bool keepsAccessRules(const std::filesystem::path& directory) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const std::filesystem::path probe = directory / "probe";
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    ::LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    const bool kept = accessOf(probe) == L"D:P(A;;FA;;;WD)";
    ::DeleteFileW(probe.c_str());
    return kept;
}

class TokenFile : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     (std::string("token-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);
        path_ = directory_ / "quintarel_daemon.token";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::filesystem::path directory_;
    std::filesystem::path path_;
};

TEST_F(TokenFile, HoldsTheTokenAloneAndANewStartReplacesItWhole) {
    ASSERT_TRUE(writeTokenFile(path_, kToken));
    EXPECT_EQ(contentOf(path_), kToken);
    ASSERT_TRUE(writeTokenFile(path_, kOtherToken));
    EXPECT_EQ(contentOf(path_), kOtherToken);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 1);
}

TEST_F(TokenFile, AReaderHoldingTheOldFileOnlyDelaysTheReplacement) {
    ASSERT_TRUE(writeTokenFile(path_, kToken));
    // As a C runtime reader opens it: others may read and write, not remove or rename.
    HANDLE reader = ::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread closer([reader] {
        ::Sleep(100);
        ::CloseHandle(reader);
    });
    const Status written = writeTokenFile(path_, kOtherToken);
    closer.join();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(contentOf(path_), kOtherToken);
}

TEST_F(TokenFile, OnlySignedInUsersMayReadIt) {
    if (!keepsAccessRules(directory_)) {
        GTEST_SKIP() << "this file system does not keep access rules (wine); needs Windows";
    }
    // Protected from the directory's rules: the system and administrators in full, interactive users
    // reading, nobody else; also after a rewrite.
    ASSERT_TRUE(writeTokenFile(path_, kToken));
    EXPECT_EQ(accessOf(path_), kExpectedAccess);
    ASSERT_TRUE(writeTokenFile(path_, kOtherToken));
    EXPECT_EQ(accessOf(path_), kExpectedAccess);
}

// Gives `directory` the access rules `rules` (in the system's text form), replacing inherited ones.
bool setAccess(const std::filesystem::path& directory, const wchar_t* rules) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    std::wstring name = directory.wstring();
    const bool set = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return set;
}

TEST_F(TokenFile, ADirectoryEveryUserMayWriteToIsRefused) {
    struct Case {
        const wchar_t* rules;
        bool refused;
    };
    const Case cases[] = {
        {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)", false},
        {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)", true},
        {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x2;;;AU)", true},
        // What the users get on what is created below, not on the directory itself.
        {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rules, c.rules + std::wcslen(c.rules)));
        ASSERT_TRUE(setAccess(directory_, c.rules));
        if (accessOf(directory_) != c.rules) {
            GTEST_SKIP() << "this file system does not keep a directory's access rules (wine); needs Windows";
        }
        auto status = writeTokenFile(path_, kToken);
        EXPECT_EQ(!status, c.refused);
        if (c.refused) {
            EXPECT_NE(status.error().find("is writable by every user"), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(path_));
        }
    }
}

TEST_F(TokenFile, AMissingDirectoryIsAnError) {
    auto status = writeTokenFile(directory_ / "missing" / "quintarel_daemon.token", kToken);
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().find("missing"), std::string::npos);
}

TEST_F(TokenFile, RemovedOnlyWhileItHoldsTheGivenToken) {
    ASSERT_TRUE(writeTokenFile(path_, kOtherToken));
    removeTokenFile(path_, kToken);
    EXPECT_EQ(contentOf(path_), kOtherToken);
    removeTokenFile(path_, kOtherToken);
    EXPECT_FALSE(std::filesystem::exists(path_));
    removeTokenFile(path_, kOtherToken);
}

}  // namespace
}  // namespace quintarel::daemon
