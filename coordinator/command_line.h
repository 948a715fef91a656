#pragma once

#include "common/net/endpoint.h"
#include "common/result.h"
#include "coordinator/room_store.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quintarel::coordinator {

inline constexpr std::string_view kUsage =
    "uso: quintarel-coordinator [--http ADDR:PORT] [--relay ADDR:PORT] [--tls-cert FILE --tls-key FILE] "
    "[--store none|sqlite:FILE|redis:SOCKET|redis:ADDR:PORT] [--relay-address ADDR:PORT] [--reset-state]; "
    "quintarel-coordinator backup [--store sqlite:FILE] DEST";

// The store of a plain run, in the working folder; the systemd unit names its state directory's.
inline constexpr std::string_view kDefaultStoreFile = "quintarel-coordinator.db";

struct CommandLine {
    // The zero address: all of the family's addresses.
    Endpoint http{{}, 8000};
    Endpoint relay{{}, 51820};
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    // Where the rooms outlive the process; `none` keeps nothing.
    StoreLocation store{StoreLocation::Kind::Sqlite, std::filesystem::path(kDefaultStoreFile)};
    // The relay address new rooms are placed on, told to clients in the replies; by default none is
    // told and clients use the relay at the API's address.
    std::optional<Endpoint> relayAddress;
    // Starts from an empty store, under a new boot id.
    bool resetState = false;
    bool help = false;
    // `backup DEST`: a consistent copy of the store at DEST, taken while a service may run on it.
    std::optional<std::filesystem::path> backupTo;
};

// `arguments` without the program name. Addresses are numeric; IPv6 ones go in brackets.
Result<CommandLine> parseCommandLine(std::span<const std::string_view> arguments);

// "ADDR:PORT" or "[ADDR]:PORT", with a numeric address and a port from 0 to 65535.
Result<Endpoint> parseAddressPort(std::string_view text);

}  // namespace quintarel::coordinator
