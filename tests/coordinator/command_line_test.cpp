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
    EXPECT_EQ(line->store.kind, StoreLocation::Kind::None);
    EXPECT_FALSE(line->resetState);
    EXPECT_FALSE(line->help);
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
    };
    for (const auto& arguments : cases) {
        EXPECT_FALSE(parse(arguments)) << (arguments.empty() ? "" : arguments[0]);
    }
}

}  // namespace
}  // namespace quintarel::coordinator
