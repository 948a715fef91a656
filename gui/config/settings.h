#pragma once

#include "common/result.h"

#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace quintarel::gui {

// The settings of orvik-gui. The first five have no built-in value; `directPaths` is on unless the
// file or the environment turns it off.
struct Settings {
    std::string apiKey;         // "X-API-Key" of every request of the shared HTTP client
    std::string primaryHost;    // DNS name of the primary coordination server (optionally host:port)
    std::string secondaryAddr;  // IPv4 address of the secondary coordination server
    std::string publicIpUrl;    // HTTP(S) URL answering a GET with the caller's public IP
    std::string routeProbe;     // IPv4 address and port that getLocalIP connects a UDP socket to
    // Direct paths to the other members where the service and the daemon offer them; off: only
    // through the server (its relay), as with a service that offers none.
    bool directPaths = true;
};

inline constexpr std::string_view kSettingsFileName = "orvik-gui.conf";

// One setting: its key in the settings file and the environment variable that overrides it.
struct SettingName {
    std::string_view fileKey;
    std::string_view envVar;
};
inline constexpr SettingName kApiKeySetting{"api_key", "ORVIK_API_KEY"};
inline constexpr SettingName kPrimaryHostSetting{"primary_host", "ORVIK_PRIMARY_HOST"};
inline constexpr SettingName kSecondaryAddrSetting{"secondary_addr", "ORVIK_SECONDARY_ADDR"};
inline constexpr SettingName kPublicIpUrlSetting{"public_ip_url", "ORVIK_PUBLIC_IP_URL"};
inline constexpr SettingName kRouteProbeSetting{"route_probe", "ORVIK_ROUTE_PROBE"};
// "on" or "off"; optional.
inline constexpr SettingName kDirectPathsSetting{"direct_paths", "ORVIK_DIRECT_PATHS"};

// Looks an environment variable up; none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnvironment(std::string_view name);

// orvik-gui.conf beside the running executable (the working directory when its path is unknown).
std::filesystem::path defaultSettingsPath();

// Reads the settings file (key=value lines, ended by LF or CR LF, after an optional UTF-8 byte-order
// mark; blank lines and lines starting with '#' are skipped; white space around keys and values is
// dropped), then lets each non-empty environment variable
// override its setting, then validates the result. A missing file is not an error by itself: the
// environment may give every setting. An unreadable file, an unknown key, a line without '=', or a
// setting missing or invalid after both sources gives an error that names the setting (its file key
// and variable) or the line, in Spanish like the program's other lines, and never a value; the caller
// writes it as its one fatal line and exits with status 1.
Result<Settings> loadSettings(const std::filesystem::path& file,
                              const EnvironmentLookup& environment = processEnvironment);

// The key=value lines of a settings file, as loadSettings reads them, into `settings`; `origin` names
// the file in the errors.
Status readSettingsLines(std::istream& input, std::string_view origin, Settings& settings);

// The validation that loadSettings applies: every setting present and of its form.
Status validateSettings(const Settings& settings);

}  // namespace quintarel::gui
