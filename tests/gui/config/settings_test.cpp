#include "gui/config/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace quintarel::gui {
namespace {

const std::string kValidFile =
    "# orvik-gui settings\n"
    "api_key = QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq\n"
    "\n"
    "primary_host=api.example.net\n"
    "   secondary_addr= 192.0.2.10  \n"
    "public_ip_url=https://ip.example.net/\n"
    "route_probe=192.0.2.1:80\n";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_ / kSettingsFileName;
    }
    
    void write(const std::string& content) { std::ofstream(file_) << content; }

    Result<Settings> load() const {
        return loadSettings(file_, [this](std::string_view name) -> std::optional<std::string> {
            auto found = env_.find(std::string(name));
            return found == env_.end() ? std::nullopt : std::optional(found->second);
        });
    }

    quintarel::testing::TempDir temp_{"orvik-settings"};
    std::filesystem::path dir_ = temp_.path();
    std::filesystem::path file_;
    std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, ReadsTheFile) {
    write(kValidFile);
    auto settings = load();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->apiKey, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq");
    EXPECT_EQ(settings->primaryHost, "api.example.net");
    EXPECT_EQ(settings->secondaryAddr, "192.0.2.10");
    EXPECT_EQ(settings->publicIpUrl, "https://ip.example.net/");
    EXPECT_EQ(settings->routeProbe, "192.0.2.1:80");
}

TEST_F(SettingsTest, EnvironmentOverridesEachSettingAndEmptyVariablesDoNot) {
    write(kValidFile);
    env_ = {{"ORVIK_API_KEY", "other-key"},     {"ORVIK_PRIMARY_HOST", "api2.example.net:8443"},
            {"ORVIK_SECONDARY_ADDR", "198.51.100.3"}, {"ORVIK_PUBLIC_IP_URL", ""},
            {"ORVIK_ROUTE_PROBE", "198.51.100.1:53"}};
    auto settings = load();
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(settings->apiKey, "other-key");
    EXPECT_EQ(settings->primaryHost, "api2.example.net:8443");
    EXPECT_EQ(settings->secondaryAddr, "198.51.100.3");
    EXPECT_EQ(settings->publicIpUrl, "https://ip.example.net/");
    EXPECT_EQ(settings->routeProbe, "198.51.100.1:53");
}

TEST_F(SettingsTest, EnvironmentAloneIsEnoughWithoutAFile) {
    env_ = {{"ORVIK_API_KEY", "k"}, {"ORVIK_PRIMARY_HOST", "h.example"}, {"ORVIK_SECONDARY_ADDR", "192.0.2.1"},
            {"ORVIK_PUBLIC_IP_URL", "https://ip.example/"}, {"ORVIK_ROUTE_PROBE", "192.0.2.2:80"}};
    EXPECT_TRUE(load().has_value());
}

TEST_F(SettingsTest, ErrorsNameTheSettingOrTheLine) {
    struct Case {
        std::string content;
        std::string fragment;
    };
    const Case cases[] = {
        {"", "missing setting api_key (ORVIK_API_KEY)"},
        {"api_key=k\n", "missing setting primary_host (ORVIK_PRIMARY_HOST)"},
        {"api_key=k\nprimary_host=h.example\nsecondary_addr=1.2.3.4\npublic_ip_url=https://ip.example/\n",
         "missing setting route_probe (ORVIK_ROUTE_PROBE)"},
        {"api_key=k\napikey=x\n", "line 2: unknown setting 'apikey'"},
        {"api_key k\n", "line 1: expected key=value"},
        {kValidFile + "api_key=with space\n", "invalid setting api_key"},
        {kValidFile + "primary_host=https://api.example.net\n", "invalid setting primary_host"},
        {kValidFile + "secondary_addr=server.example\n", "invalid setting secondary_addr"},
        {kValidFile + "secondary_addr=192.0.2.300\n", "invalid setting secondary_addr"},
        {kValidFile + "public_ip_url=ftp://ip.example/\n", "invalid setting public_ip_url"},
        {kValidFile + "public_ip_url=ip.example\n", "invalid setting public_ip_url"},
        {kValidFile + "route_probe=192.0.2.1\n", "invalid setting route_probe"},
        {kValidFile + "route_probe=192.0.2.1:0\n", "invalid setting route_probe"},
    };
    for (const auto& c : cases) {
        write(c.content);
        auto settings = load();
        ASSERT_FALSE(settings.has_value()) << c.content;
        EXPECT_NE(settings.error().find(c.fragment), std::string::npos) << settings.error();
    }
}

TEST_F(SettingsTest, LaterLinesWinAndDefaultPathIsBesideTheExecutable) {
    write(kValidFile + "primary_host=second.example.net\n");
    EXPECT_EQ(load()->primaryHost, "second.example.net");
    EXPECT_EQ(defaultSettingsPath().filename(), "orvik-gui.conf");
    EXPECT_TRUE(defaultSettingsPath().is_absolute());
}

}  // namespace
}  // namespace quintarel::gui
