/*
 * Hashes tokens for keeping and compares them, and leads from the command line's text to a working
 * store. parseStoreLocation turns the text into a StoreLocation, checking its form without opening
 * anything; openStore then picks the backend by its kind. For kind None that is a store whose
 * writes succeed without effect and whose load gives an empty state.
 */
#include "coordinator/room_store.h"

#include "common/sodium.h"
#include "coordinator/command_line.h"
#include "coordinator/redis_store.h"
#include "coordinator/sqlite_store.h"

#include <sodium.h>

namespace quintarel::coordinator {

TokenHash hashToken(std::string_view token) {
    ensureSodium();
    TokenHash hash{};
    // The null key of length 0 means unkeyed hashing, and the array's 32 bytes set the digest
    // length.
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(),
                       nullptr, 0);
    return hash;
}

bool tokenMatches(const TokenHash& hash, std::string_view token) {
    const TokenHash given = hashToken(token);
    return sodium_memcmp(hash.data(), given.data(), hash.size()) == 0;
}

Result<StoreLocation> parseStoreLocation(std::string_view text) {
    constexpr std::string_view kSqlite = "sqlite:";
    constexpr std::string_view kRedis = "redis:";
    if (text == "none") {
        return StoreLocation{};
    }
    // The size test sends a bare prefix with no path on to the error at the end.
    if (text.starts_with(kSqlite) && text.size() > kSqlite.size()) {
        return StoreLocation{StoreLocation::Kind::Sqlite, std::filesystem::path(text.substr(kSqlite.size()))};
    }
    if (text.starts_with(kRedis) && text.size() > kRedis.size()) {
        const std::string_view address = text.substr(kRedis.size());
        // A leading slash means a socket path, taken as it is; the rest must parse as address and
        // port.
        if (!address.starts_with('/')) {
            if (Result<Endpoint> parsed = parseAddressPort(address); !parsed) {
                return fail(parsed.error());
            }
        }
        return StoreLocation{StoreLocation::Kind::Redis, std::filesystem::path(address)};
    }
    return fail("se esperaba none, sqlite:RUTA o redis:SOCKET|DIRECCIÓN:PUERTO: " + std::string(text));
}

namespace {

class NoStore final : public RoomStore {
public:
    Result<StoredState> load() override { return StoredState{}; }
    Status saveBootId(std::string_view) override { return {}; }
    Status commit(std::span<const RoomChange>) override { return {}; }
    Status reset() override { return {}; }
};

}  // namespace

std::unique_ptr<RoomStore> makeNoStore() {
    return std::make_unique<NoStore>();
}

Result<std::unique_ptr<RoomStore>> openStore(const StoreLocation& location) {
    if (location.kind == StoreLocation::Kind::None) {
        return makeNoStore();
    }
    if (location.kind == StoreLocation::Kind::Redis) {
        return openRedisStore(location.path.string());
    }
    return openSqliteStore(location.path);
}

}  // namespace quintarel::coordinator
