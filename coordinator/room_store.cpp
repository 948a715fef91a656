#include "coordinator/room_store.h"

#include "common/sodium.h"
#include "coordinator/sqlite_store.h"

#include <sodium.h>

namespace quintarel::coordinator {

TokenHash hashToken(std::string_view token) {
    ensureSodium();
    TokenHash hash{};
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
    if (text == "none") {
        return StoreLocation{};
    }
    if (text.starts_with(kSqlite) && text.size() > kSqlite.size()) {
        return StoreLocation{StoreLocation::Kind::Sqlite, std::filesystem::path(text.substr(kSqlite.size()))};
    }
    return fail("se esperaba none o sqlite:RUTA: " + std::string(text));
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
    return openSqliteStore(location.path);
}

}  // namespace quintarel::coordinator
