/*
 * Pins the limit of 32 nested levels that withinJsonDepth puts on raw text, then checks that the
 * readers of server answers apply it. The first test feeds the scanner small texts around the
 * bound; the second sends deep bodies through the room state, create and join readers and through
 * the log filter. Each reader puts its own prefix, or none, before the same message.
 */
#include "gui/protocol/json_depth.h"
#include "gui/protocol/replies.h"
#include "gui/protocol/room_state.h"

#include <gtest/gtest.h>

#include <string>

namespace quintarel::gui {
namespace {

std::string nested(std::size_t levels, std::string_view inside = "") {
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

constexpr std::string_view kTooDeep = "json: nested deeper than 32 levels";

TEST(WithinJsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        const char* name;
        std::string text;
        bool refused;
    };
    // Depth is the number of brackets open at once, not the total, so 32 levels closed and opened
    // again still pass. With stray closers, a count allowed to fall to -10 would peak at 23 and
    // let the 33 levels through.
    const Case cases[] = {
        {"the protocol's own depth", R"({"host":{},"clientes":[{"pubkey":"a"}]})", false},
        {"at the bound", nested(32), false},
        {"one past it", nested(33), true},
        {"objects count as arrays do", std::string(33, '{'), true},
        {"closed levels free their place", nested(32) + nested(32), false},
        {"brackets in a string do not count", "[\"" + std::string(100, '[') + "\"]", false},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(100, '{') + "\"]", false},
        {"an escaped backslash does", "[\"\\\\\"" + nested(40) + "]", true},
        {"stray closers do not make room", std::string(10, ']') + nested(33), true},
        {"text that is no JSON at all", "no json", false},
        {"deep trailing text", R"({"host":{}} )" + nested(33), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = withinJsonDepth(c.text);
        ASSERT_EQ(!status.has_value(), c.refused);
        if (c.refused) {
            EXPECT_EQ(status.error(), kTooDeep);
        }
    }
}

// What the coordination server (or anyone on the path to a plain-HTTP secondary server) sends is
// refused before it is built, so nothing writes it out again level by level.
TEST(WithinJsonDepth, EveryReaderOfAnswersRefusesADeepBody) {
    const std::string deep = R"({"host":{},"extra":)" + nested(200'000) + "}";
    auto estado = readRoomState(deep);
    ASSERT_FALSE(estado.has_value());
    EXPECT_EQ(estado.error(), kTooDeep);

    auto crear = readCreateReply(200, deep);
    ASSERT_FALSE(crear.has_value());
    EXPECT_EQ(crear.error(), "Respuesta inválida del servidor: " + std::string(kTooDeep));

    auto unirse = readJoinReply(200, deep);
    ASSERT_FALSE(unirse.has_value());
    EXPECT_EQ(unirse.error(), "Respuesta inválida: " + std::string(kTooDeep));

    // A deep body that names no token is returned unchanged, while one that does is replaced by
    // its length, since its values cannot be masked one by one.
    EXPECT_EQ(withTokensHidden(deep), deep) << "logged as the text it is";
    const std::string secret = R"({"admin_token":"a","extra":)" + nested(40) + "}";
    EXPECT_EQ(withTokensHidden(secret), "[respuesta oculta: " + std::to_string(secret.size()) + " bytes]");

    // The outer object is one level, so 31 arrays inside it land exactly on the bound of 32.
    auto shallow = readRoomState(R"({"host":{},"extra":)" + nested(31) + "}");
    ASSERT_TRUE(shallow.has_value()) << shallow.error();
    EXPECT_EQ(shallow->size(), 2u);
}

}  // namespace
}  // namespace quintarel::gui
