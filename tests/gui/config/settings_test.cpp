#include "gui/config/settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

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
    void SetUp() override { file_ = dir_ / kSettingsFileName; }

    // Byte for byte: a text stream on Windows would turn each LF into CR LF.
    void write(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }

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

// As Notepad saves it: a UTF-8 byte-order mark before the first line, CR LF line ends.
TEST_F(SettingsTest, ReadsAFileWithAByteOrderMarkAndCrLf) {
    std::string windows = "\xEF\xBB\xBF";
    for (char c : kValidFile) {
        windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // Without its comment line first, the mark stands right before a key.
    for (const std::string& content : {windows, windows.substr(0, 3) + windows.substr(windows.find("api_key"))}) {
        write(content);
        auto settings = load();
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->apiKey, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq");
        EXPECT_EQ(settings->routeProbe, "192.0.2.1:80");
    }
}

TEST_F(SettingsTest, EnvironmentOverridesEachSettingAndEmptyVariablesDoNot) {
    write(kValidFile);
    env_ = {{"ORVIK_API_KEY", "other-key"},
            {"ORVIK_PRIMARY_HOST", "api2.example.net:8443"},
            {"ORVIK_SECONDARY_ADDR", "198.51.100.3"},
            {"ORVIK_PUBLIC_IP_URL", ""},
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
    env_ = {{"ORVIK_API_KEY", "k"},
            {"ORVIK_PRIMARY_HOST", "h.example"},
            {"ORVIK_SECONDARY_ADDR", "192.0.2.1"},
            {"ORVIK_PUBLIC_IP_URL", "https://ip.example/"},
            {"ORVIK_ROUTE_PROBE", "192.0.2.2:80"}};
    EXPECT_TRUE(load().has_value());
}

// Direct paths are on unless the file or the environment says "off" (only through the server).
TEST_F(SettingsTest, DirectPathsAreOnUnlessTurnedOff) {
    struct Case {
        std::string line;
        std::optional<std::string> variable;
        bool on;
    };
    const Case cases[] = {
        {"", std::nullopt, true},
        {"direct_paths = off\n", std::nullopt, false},
        {"direct_paths=on\n", std::nullopt, true},
        {"direct_paths=on\n", "off", false},
        {"direct_paths=off\n", "on", true},
        {"direct_paths=off\n", "", false},
    };
    for (const Case& c : cases) {
        write(kValidFile + c.line);
        env_.clear();
        if (c.variable) {
            env_["ORVIK_DIRECT_PATHS"] = *c.variable;
        }
        auto settings = load();
        ASSERT_TRUE(settings.has_value()) << settings.error();
        EXPECT_EQ(settings->directPaths, c.on) << c.line << " / " << c.variable.value_or("-");
    }
    env_ = {{"ORVIK_DIRECT_PATHS", "no"}};
    write(kValidFile);
    auto refused = load();
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("direct_paths (ORVIK_DIRECT_PATHS) no es válido"), std::string::npos)
        << refused.error();
}

TEST_F(SettingsTest, ErrorsNameTheSettingOrTheLine) {
    struct Case {
        std::string content;
        std::string fragment;
    };
    const Case cases[] = {
        {"", "falta el ajuste api_key (ORVIK_API_KEY)"},
        {"api_key=k\n", "falta el ajuste primary_host (ORVIK_PRIMARY_HOST)"},
        {"api_key=k\nprimary_host=h.example\nsecondary_addr=1.2.3.4\npublic_ip_url=https://ip.example/\n",
         "falta el ajuste route_probe (ORVIK_ROUTE_PROBE)"},
        {"api_key=k\napikey=x\n", "línea 2: ajuste desconocido 'apikey'"},
        {"api_key k\n", "línea 1: se esperaba clave=valor"},
        // A BOM is taken only before the first line, where Notepad writes it.
        {"api_key=k\n\xEF\xBB\xBFprimary_host=h.example\n", "línea 2: ajuste desconocido"},
        {"\xFF\xFE"
         "a",
         "está guardado en UTF-16; guárdelo como UTF-8"},
        {kValidFile + "api_key=with space\n", "api_key (ORVIK_API_KEY) no es válido"},
        {kValidFile + "primary_host=https://api.example.net\n", "primary_host (ORVIK_PRIMARY_HOST) no es válido"},
        {kValidFile + "secondary_addr=server.example\n", "secondary_addr (ORVIK_SECONDARY_ADDR) no es válido"},
        {kValidFile + "secondary_addr=192.0.2.300\n", "secondary_addr (ORVIK_SECONDARY_ADDR) no es válido"},
        {kValidFile + "public_ip_url=ftp://ip.example/\n", "public_ip_url (ORVIK_PUBLIC_IP_URL) no es válido"},
        {kValidFile + "public_ip_url=ip.example\n", "public_ip_url (ORVIK_PUBLIC_IP_URL) no es válido"},
        {kValidFile + "route_probe=192.0.2.1\n", "route_probe (ORVIK_ROUTE_PROBE) no es válido"},
        {kValidFile + "route_probe=192.0.2.1:0\n", "route_probe (ORVIK_ROUTE_PROBE) no es válido"},
        {kValidFile + "direct_paths=0\n", "línea 8: el ajuste direct_paths (ORVIK_DIRECT_PATHS) no es válido"},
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
