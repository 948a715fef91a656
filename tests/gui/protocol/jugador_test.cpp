#include "gui/protocol/jugador.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

TEST(JugadorReq, KeysInOrderAllStrings) {
    auto player = makeJugadorReq("PK+/=", "Ana", "192.168.1.5", "0.0.0.0");
    EXPECT_EQ(encodeJugadorReq(player),
              R"({"pubkey":"PK+/=","nombre":"Ana","endpoint":"","endpoint_local":"192.168.1.5:51820","public_ip":"0.0.0.0"})");
}

TEST(JugadorReq, EmptyValuesAreSentAndInvalidUtf8IsReplaced) {
    auto player = makeJugadorReq("", "\xff" "a\"b", "", "");
    EXPECT_EQ(encodeJugadorReq(player),
              "{\"pubkey\":\"\",\"nombre\":\"\xef\xbf\xbd" "a\\\"b\",\"endpoint\":\"\",\"endpoint_local\":\":51820\","
              "\"public_ip\":\"\"}");
}

TEST(NormalizarJugador, StringsOnlyEverythingElseEmpty) {
    auto object = nlohmann::json::parse(R"({
        "pubkey": null, "nombre": 7, "virtual_ip": "10.99.0.2", "endpoint_local": ["x"],
        "public_ip": " 198.51.100.1 ", "endpoint": {"a": 1}, "rol": "HOST"})");
    auto player = normalizarJugador(object, "CLIENTE");
    EXPECT_EQ(player, (jugadorServidor{.Pubkey = "", .Nombre = "", .VirtualIP = "10.99.0.2", .EndpointLocal = "",
                                        .PublicIP = " 198.51.100.1 ", .Endpoint = "", .Rol = "CLIENTE"}));
}

TEST(NormalizarJugador, NeverFails) {
    for (const auto& value : {nlohmann::json(), nlohmann::json(3), nlohmann::json::array({1}), nlohmann::json("x")}) {
        auto player = normalizarJugador(value, "HOST");
        EXPECT_EQ(player, (jugadorServidor{.Rol = "HOST"}));
    }
}

TEST(ShortKey, FirstEightOrWhole) {
    EXPECT_EQ(shortKey("abcdefghijk"), "abcdefgh");
    EXPECT_EQ(shortKey("abc"), "abc");
    EXPECT_EQ(shortKey(""), "");
}

}  // namespace
}  // namespace quintarel::gui
