#include "gui/platform/windows/page_resources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quintarel::gui::windows {
namespace {

const PageFile kPage[] = {
    {"/index.html", "text/html; charset=utf-8", "<p>Hola</p>"},
    {"/style.css", "text/css; charset=utf-8", "p{}"},
};

TEST(PageResourcesTest, FindsFilesOnlyOnThePageOrigin) {
    struct Case {
        std::wstring uri;
        std::optional<std::string_view> path;
    };
    const Case cases[] = {
        {L"https://app.quintarel.invalid/", "/index.html"},
        {L"https://app.quintarel.invalid/index.html", "/index.html"},
        {L"https://app.quintarel.invalid/style.css?v=3", "/style.css"},
        {L"https://app.quintarel.invalid/style.css#top", "/style.css"},
        {L"https://app.quintarel.invalid/?x=1", "/index.html"},
        {L"https://app.quintarel.invalid/app.js", std::nullopt},
        {L"https://app.quintarel.invalid/../index.html", std::nullopt},
        {L"https://app.quintarel.invalid", std::nullopt},
        {L"http://app.quintarel.invalid/index.html", std::nullopt},
        {L"https://app.quintarel.invalid.example.com/index.html", std::nullopt},
        {L"https://example.com/index.html", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<PageFile> file = pageFileForUri(kPage, c.uri);
        ASSERT_EQ(file.has_value(), c.path.has_value()) << std::string(c.uri.begin(), c.uri.end());
        if (file) {
            EXPECT_EQ(file->path, *c.path);
        }
    }
}

TEST(PageResourcesTest, HeadersCarryTheTypeAndForbidCaching) {
    EXPECT_EQ(responseHeaders("text/css; charset=utf-8"),
              L"Content-Type: text/css; charset=utf-8\r\nCache-Control: no-store");
}

}  // namespace
}  // namespace quintarel::gui::windows
