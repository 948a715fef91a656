/*
 * Checks how the JSON body a player sends becomes a player record or an error. parsePlayerRequest
 * returns one or the other: a record with its key decoded and its addresses normalized, or status
 * 400 with a Spanish text that names the field at fault. The bodies are assembled around one valid
 * key, so a case differs from an accepted request only in the part it is about.
 */
#include "coordinator/player_request.h"

#include <gtest/gtest.h>

namespace quintarel::coordinator {
namespace {

const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Empty strings are accepted for the endpoint, and a field the parser does not know, here otro, is
// ignored instead of refused.
TEST(PlayerRequest, ReadsTheRecordTheSessionClientSends) {
    const auto player = parsePlayerRequest(
        R"({"pubkey":")" + kKey +
        R"(","nombre":"Ana","endpoint":"","endpoint_local":"192.168.1.2:51820","public_ip":"0.0.0.0","otro":1})");
    ASSERT_TRUE(player) << player.error().text;
    EXPECT_EQ(player->pubkey, kKey);
    // Looks at the last of the 32 key bytes, so a decoding that stopped short would show.
    EXPECT_EQ(player->publicKey[31], 31);
    EXPECT_EQ(player->nombre, "Ana");
    EXPECT_EQ(player->endpointLocal, "192.168.1.2:51820");
    EXPECT_EQ(player->publicIp, "0.0.0.0");
}

// A field left out reads as an empty string, the same as one sent empty.
TEST(PlayerRequest, OptionalFieldsMayBeLeftOut) {
    const auto player = parsePlayerRequest(R"({"pubkey":")" + kKey + R"(","nombre":"Ana"})");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->endpoint, "");
    EXPECT_EQ(player->publicIp, "");
}

TEST(PlayerRequest, AMemberTakingDirectPathsNamesItsLocalAddresses) {
    struct Case {
        const char* extension;
        bool direct;
        std::vector<std::string> addresses;
    };
    // The extension goes in after nombre, hence its leading comma. Addresses sent with direct
    // false are dropped, and direct true needs none. In the last case three addresses become two:
    // the repeated one is removed, the order is kept and the IPv6 address is written in lower
    // case.
    const Case cases[] = {
        {"", false, {}},
        {R"(,"direct":false,"local_addresses":["192.168.1.2:51820"])", false, {}},
        {R"(,"direct":true)", true, {}},
        {R"(,"direct":true,"local_addresses":[])", true, {}},
        {R"(,"direct":true,"local_addresses":["192.168.1.2:51820","[2001:DB8::5]:51820","192.168.1.2:51820"])",
         true,
         {"192.168.1.2:51820", "[2001:db8::5]:51820"}},
    };
    for (const Case& c : cases) {
        const auto player = parsePlayerRequest(R"({"pubkey":")" + kKey + R"(","nombre":"Ana")" + c.extension + "}");
        ASSERT_TRUE(player) << c.extension << ": " << player.error().text;
        EXPECT_EQ(player->direct, c.direct) << c.extension;
        EXPECT_EQ(player->localAddresses, c.addresses) << c.extension;
    }
}

TEST(PlayerRequest, RefusesBadBodiesWithATextNamingTheFault) {
    // The text is a part the error has to contain, not the whole message.
    struct Case {
        std::string body;
        std::string text;
    };
    const std::string longName(129, 'a');
    // JSON that is valid but not an object gets the same text as a body that does not parse, and
    // so does an object with something after it. A field that is null counts as invalid, not as
    // missing. A key is refused when it is too short, lacks its padding or uses the URL-safe
    // alphabet. Local addresses are refused for loopback, multicast, the 10.99.0.x range that
    // members get their virtual addresses from, and a list of five.
    const Case cases[] = {
        {"", "objeto JSON"},
        {"no es json", "objeto JSON"},
        {"null", "objeto JSON"},
        {"[1,2]", "objeto JSON"},
        {R"("texto")", "objeto JSON"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana"} basura)", "objeto JSON"},
        {R"({"nombre":"Ana"})", "Falta 'pubkey'"},
        {R"({"pubkey":")" + kKey + R"("})", "Falta 'nombre'"},
        {R"({"pubkey":null,"nombre":"Ana"})", "'pubkey' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":7})", "'nombre' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","public_ip":[]})", "'public_ip' inválido"},
        {R"({"pubkey":"AAEC","nombre":"Ana"})", "'pubkey' inválido"},
        {R"({"pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","nombre":"Ana"})", "'pubkey' inválido"},
        {R"({"pubkey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_","nombre":"Ana"})", "'pubkey' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":")" + longName + R"("})", "'nombre' demasiado largo"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"A\u0001na"})",
         "'nombre' inválido: no puede contener caracteres de control"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","endpoint":"1.2.3.4:5\n"})", "'endpoint' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","public_ip":"\u007f"})", "'public_ip' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":"sí"})", "'direct' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":true,"local_addresses":"192.168.1.2:51820"})",
         "'local_addresses' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":true,"local_addresses":[7]})",
         "'local_addresses' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":true,"local_addresses":["127.0.0.1:51820"]})",
         "'local_addresses' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":true,"local_addresses":["10.99.0.2:51820"]})",
         "'local_addresses' inválido"},
        {R"({"pubkey":")" + kKey + R"(","nombre":"Ana","direct":true,"local_addresses":["[ff02::1]:51820"]})",
         "'local_addresses' inválido"},
        {R"({"pubkey":")" + kKey +
             R"(","nombre":"Ana","direct":true,"local_addresses":["10.0.0.1:1","10.0.0.2:1","10.0.0.3:1","10.0.0.4:1","10.0.0.5:1"]})",
         "'local_addresses' inválido"},
    };
    for (const Case& c : cases) {
        const auto player = parsePlayerRequest(c.body);
        // The assertion has to stop the test here, because error() is read next and exists only on
        // a refusal.
        ASSERT_FALSE(player) << c.body;
        EXPECT_EQ(player.error().status, 400) << c.body;
        EXPECT_NE(player.error().text.find(c.text), std::string::npos) << c.body << " -> " << player.error().text;
    }
}

}  // namespace
}  // namespace quintarel::coordinator
