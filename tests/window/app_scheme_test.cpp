#include "gui/platform/linux/app_scheme.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

namespace quintarel::gui {
namespace {

struct LookupCase {
    const char* path;
    const char* found;  // nullptr: 404
};

class FindPageFileTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FindPageFileTest, ServesOnlyThePageFiles) {
    static const std::array<PageFile, 3> page = {{
        {"/index.html", "text/html; charset=utf-8", "<html>"},
        {"/style.css", "text/css; charset=utf-8", "body{}"},
        {"/app.js", "text/javascript; charset=utf-8", "'use strict';"},
    }};
    std::optional<PageFile> file = findPageFile(page, GetParam().path);
    if (GetParam().found == nullptr) {
        EXPECT_FALSE(file.has_value());
    } else {
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->path, GetParam().found);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, FindPageFileTest,
                         ::testing::Values(LookupCase{"/", "/index.html"}, LookupCase{"/index.html", "/index.html"},
                                           LookupCase{"/style.css", "/style.css"}, LookupCase{"/app.js", "/app.js"},
                                           LookupCase{"", nullptr}, LookupCase{"/nada", nullptr},
                                           LookupCase{"/INDEX.HTML", nullptr},
                                           LookupCase{"/../index.html", nullptr},
                                           LookupCase{"/frontend/app.js", nullptr},
                                           LookupCase{"//app.js", nullptr}));

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

TEST(BuiltInPageTest, HoldsTheFrontendFilesByteForByteWithTheirTypes) {
    struct Expected {
        const char* path;
        const char* mimeType;
        const char* source;
    };
    const std::string dir = QUINTAREL_FRONTEND_DIR;
    const Expected expected[] = {
        {"/index.html", "text/html; charset=utf-8", "/index.html"},
        {"/style.css", "text/css; charset=utf-8", "/style.css"},
        {"/app.js", "text/javascript; charset=utf-8", "/app.js"},
    };
    ASSERT_EQ(builtInPage().size(), std::size(expected));
    for (const Expected& e : expected) {
        std::optional<PageFile> file = findPageFile(builtInPage(), e.path);
        ASSERT_TRUE(file.has_value()) << e.path;
        EXPECT_EQ(file->mimeType, e.mimeType);
        std::string source = readFile(dir + e.source);
        EXPECT_EQ(file->content.size(), source.size()) << e.path;
        EXPECT_TRUE(file->content == source) << e.path << " differs from its source file";
    }
}

}  // namespace
}  // namespace quintarel::gui
