#include "gui/config/settings.h"

#include "common/platform/executable_path.h"
#include "common/platform/inet.h"
#include "common/text.h"
#include "gui/net/url_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quintarel::gui {

namespace {

struct SettingField {
    SettingName name;
    std::string Settings::*field;
};

constexpr std::array<SettingField, 5> kFields{{
    {kApiKeySetting, &Settings::apiKey},
    {kPrimaryHostSetting, &Settings::primaryHost},
    {kSecondaryAddrSetting, &Settings::secondaryAddr},
    {kPublicIpUrlSetting, &Settings::publicIpUrl},
    {kRouteProbeSetting, &Settings::routeProbe},
}};

std::string describe(const SettingName& name) {
    return fmt::format("el ajuste {} ({})", name.fileKey, name.envVar);
}

std::string invalid(const SettingName& name, std::string_view expected) {
    return fmt::format("{} no es válido: {}", describe(name), expected);
}

// What Notepad may put before the first line: UTF-8's byte-order mark is skipped; UTF-16 cannot be read.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleBom = "\xFF\xFE";
constexpr std::string_view kUtf16BigBom = "\xFE\xFF";

bool isIPv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    int port = std::atoi(std::string(text).c_str());
    return port >= 1 && port <= 65535;
}

// A DNS name or an address, optionally with ":port": what may follow "https://" in a base URL.
bool isHostAndPort(std::string_view text) {
    std::string_view host = text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || !isIPv6(std::string(text.substr(1, close - 1)))) {
            return false;
        }
        std::string_view rest = text.substr(close + 1);
        return rest.empty() || (rest.starts_with(':') && isPort(rest.substr(1)));
    }
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        if (!isPort(text.substr(colon + 1))) {
            return false;
        }
    }
    if (host.empty() || host.size() > 253 || host.starts_with('.') || host.starts_with('-')) {
        return false;
    }
    return std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
}

// Visible ASCII only: the key travels as a header value.
bool isHeaderSafe(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

bool isHttpUrl(const std::string& text) {
    auto url = splitUrl(text);
    return url && (url->scheme == "https" || url->scheme == "http") && !url->host.empty() && isHeaderSafe(text);
}

bool isIPv4AndPort(std::string_view text) {
    auto colon = text.rfind(':');
    return colon != std::string_view::npos && isIPv4(std::string(text.substr(0, colon))) &&
           isPort(text.substr(colon + 1));
}

// "on" or "off", as the file or the environment gives it.
Status readDirectPaths(std::string_view value, Settings& settings) {
    if (value != "on" && value != "off") {
        return fail(invalid(kDirectPathsSetting, "se espera on u off"));
    }
    settings.directPaths = value == "on";
    return {};
}

Status parseFile(const std::filesystem::path& file, Settings& settings) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return {};
    }
    std::ifstream input(file);
    if (!input) {
        return fail(fmt::format("no se puede leer {}: {}", file.string(), std::strerror(errno)));
    }
    return readSettingsLines(input, file.string(), settings);
}

}  // namespace

Status readSettingsLines(std::istream& input, std::string_view origin, Settings& settings) {
    std::string line;
    for (int number = 1; std::getline(input, line); ++number) {
        if (number == 1) {
            if (line.starts_with(kUtf16LittleBom) || line.starts_with(kUtf16BigBom)) {
                return fail(fmt::format("{}: está guardado en UTF-16; guárdelo como UTF-8", origin));
            }
            if (line.starts_with(kUtf8Bom)) {
                line.erase(0, kUtf8Bom.size());
            }
        }
        // trimmed() also drops the CR of a line ended with CR LF.
        std::string content = trimmed(line);
        if (content.empty() || content.starts_with('#')) {
            continue;
        }
        const std::string where = fmt::format("{} línea {}", origin, number);
        auto equals = content.find('=');
        if (equals == std::string::npos) {
            return fail(where + ": se esperaba clave=valor");
        }
        std::string key = trimmed(std::string_view(content).substr(0, equals));
        std::string value = trimmed(std::string_view(content).substr(equals + 1));
        if (key == kDirectPathsSetting.fileKey) {
            if (Status read = readDirectPaths(value, settings); !read) {
                return fail(where + ": " + read.error());
            }
            continue;
        }
        auto known = std::ranges::find_if(kFields, [&](const SettingField& f) { return f.name.fileKey == key; });
        if (known == kFields.end()) {
            return fail(
                fmt::format("{}: ajuste desconocido '{}' (se conocen: api_key, primary_host, secondary_addr, "
                            "public_ip_url, route_probe, direct_paths)",
                            where, key));
        }
        settings.*(known->field) = value;
    }
    if (input.bad()) {
        return fail(fmt::format("no se puede leer {}", origin));
    }
    return {};
}

std::optional<std::string> processEnvironment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::filesystem::path defaultSettingsPath() {
    auto executable = executablePath();
    if (executable && executable->has_parent_path()) {
        return executable->parent_path() / kSettingsFileName;
    }
    return std::filesystem::path(kSettingsFileName);
}

Result<Settings> loadSettings(const std::filesystem::path& file, const EnvironmentLookup& environment) {
    Settings settings;
    if (auto parsed = parseFile(file, settings); !parsed) {
        return fail(parsed.error());
    }
    for (const auto& field : kFields) {
        if (auto value = environment(field.name.envVar); value && !trimmed(*value).empty()) {
            settings.*(field.field) = trimmed(*value);
        }
    }
    if (auto value = environment(kDirectPathsSetting.envVar); value && !trimmed(*value).empty()) {
        if (Status read = readDirectPaths(trimmed(*value), settings); !read) {
            return fail(read.error());
        }
    }
    for (const auto& field : kFields) {
        if ((settings.*(field.field)).empty()) {
            return fail(fmt::format("falta {}: se lee de {} o de la variable de entorno {}", describe(field.name),
                                    file.string(), field.name.envVar));
        }
    }
    if (auto valid = validateSettings(settings); !valid) {
        return fail(valid.error());
    }
    return settings;
}

Status validateSettings(const Settings& settings) {
    for (const auto& field : kFields) {
        if ((settings.*(field.field)).empty()) {
            return fail(fmt::format("falta {}", describe(field.name)));
        }
    }
    if (!isHeaderSafe(settings.apiKey)) {
        return fail(invalid(kApiKeySetting, "solo caracteres ASCII visibles, sin espacios"));
    }
    if (!isHostAndPort(settings.primaryHost)) {
        return fail(invalid(kPrimaryHostSetting, "se espera un nombre de servidor como api.example.net"));
    }
    if (!isIPv4(settings.secondaryAddr)) {
        return fail(invalid(kSecondaryAddrSetting, "se espera una dirección IPv4 como 192.0.2.10"));
    }
    if (!isHttpUrl(settings.publicIpUrl)) {
        return fail(invalid(kPublicIpUrlSetting, "se espera una URL https://"));
    }
    if (!isIPv4AndPort(settings.routeProbe)) {
        return fail(invalid(kRouteProbeSetting, "se espera una dirección IPv4 y un puerto como 192.0.2.1:80"));
    }
    return {};
}

}  // namespace quintarel::gui
