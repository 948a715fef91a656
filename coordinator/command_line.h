#pragma once

#include "common/result.h"
#include "coordinator/udp_endpoint.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quintarel::coordinator {

inline constexpr std::string_view kUsage =
    "uso: quintarel-coordinator [--http ADDR:PORT] [--relay ADDR:PORT] [--tls-cert FILE --tls-key FILE]";

struct CommandLine {
    UdpEndpoint http{"0.0.0.0", 8000};
    UdpEndpoint relay{"0.0.0.0", 51820};
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    bool help = false;
};

// `arguments` without the program name. Addresses are numeric; IPv6 ones go in brackets.
Result<CommandLine> parseCommandLine(std::span<const std::string_view> arguments);

// "ADDR:PORT" or "[ADDR]:PORT", with a port from 0 to 65535.
Result<UdpEndpoint> parseAddressPort(std::string_view text);

}  // namespace quintarel::coordinator
