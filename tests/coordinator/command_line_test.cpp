#include "coordinator/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace quintarel::coordinator {
namespace {

Result<CommandLine> parse(std::vector<std::string_view> arguments) {
    return parseCommandLine(arguments);
}

TEST(CommandLine, DefaultsToAllAddressesOnTheUsualPorts) {
    const auto line = parse({});
    ASSERT_TRUE(line);
    EXPECT_EQ(formatEndpoint(line->http), "0.0.0.0:8000");
    EXPECT_EQ(formatEndpoint(line->relay), "0.0.0.0:51820");
    EXPECT_FALSE(line->tlsCert);
    EXPECT_EQ(line->store.kind, StoreLocation::Kind::Sqlite);
    EXPECT_EQ(line->store.path, std::filesystem::path("quintarel-coordinator.db"));
    EXPECT_FALSE(line->resetState);
    EXPECT_FALSE(line->help);
    EXPECT_FALSE(line->backupTo);
    const auto none = parse({"--store", "none"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->store.kind, StoreLocation::Kind::None);
}

TEST(CommandLine, BackupNamesTheStoreAndTheCopy) {
    const auto named = parse({"backup", "--store", "sqlite:/var/lib/q/rooms.db", "/root/copy.db"});
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->store.path, std::filesystem::path("/var/lib/q/rooms.db"));
    EXPECT_EQ(named->backupTo, std::filesystem::path("/root/copy.db"));
    const auto plain = parse({"backup", "copy.db"});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->store.path, std::filesystem::path("quintarel-coordinator.db"));
    EXPECT_EQ(plain->backupTo, std::filesystem::path("copy.db"));
}

TEST(CommandLine, ReadsEveryOption) {
    const auto line =
        parse({"--http", "127.0.0.1:443", "--relay", "[::1]:9", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--store",
               "sqlite:rooms.db", "--reset-state", "--relay-address", "198.51.100.7:51820"});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(formatEndpoint(line->http), "127.0.0.1:443");
    EXPECT_EQ(formatEndpoint(line->relay), "[::1]:9");
    EXPECT_EQ(line->tlsCert, std::filesystem::path("c.pem"));
    EXPECT_EQ(line->tlsKey, std::filesystem::path("k.pem"));
    EXPECT_EQ(line->store.kind, StoreLocation::Kind::Sqlite);
    EXPECT_EQ(line->store.path, std::filesystem::path("rooms.db"));
    EXPECT_TRUE(line->resetState);
    ASSERT_TRUE(line->relayAddress);
    EXPECT_EQ(formatEndpoint(*line->relayAddress), "198.51.100.7:51820");
}

TEST(CommandLine, RefusesWhatItCannotUse) {
    const std::vector<std::vector<std::string_view>> cases = {
        {"--http"},
        {"--http", "8000"},
        {"--http", "0.0.0.0:"},
        {"--http", ":8000"},
        {"--http", "0.0.0.0:65536"},
        {"--http", "0.0.0.0:80a"},
        {"--http", "localhost:8000"},
        {"--relay", "::1:9"},
        {"--relay-address", "relay.example:51820"},
        {"--relay", "[::1:9"},
        {"--tls-cert", "c.pem"},
        {"--tls-key", "k.pem"},
        {"--tls-cert", "", "--tls-key", "k.pem"},
        {"--store"},
        {"--store", "redis"},
        {"--puerto", "1"},
        {"extra"},
        {"backup"},
        {"backup", "a.db", "b.db"},
        {"backup", "--store", "none", "a.db"},
        {"backup", "--http", "0.0.0.0:1", "a.db"},
    };
    for (const auto& arguments : cases) {
        EXPECT_FALSE(parse(arguments)) << (arguments.empty() ? "" : arguments[0]);
    }
}

}  // namespace
}  // namespace quintarel::coordinator
