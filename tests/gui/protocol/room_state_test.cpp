#include "gui/protocol/room_state.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

TEST(LeerEstadoSala, FirstValueOnlyNullIsEmpty) {
    struct Case {
        std::string body;
        bool ok;
        std::size_t keys;
    };
    const Case cases[] = {
        {R"({"host":{}} trailing garbage)", true, 1},
        {R"({"a":1}{"b":2})", true, 1},
        {"  null", true, 0},
        {"{}", true, 0},
        {"[1,2]", false, 0},
        {"\"text\"", false, 0},
        {"", false, 0},
        {"{\"a\":", false, 0},
    };
    for (const auto& c : cases) {
        auto estado = readRoomState(c.body);
        ASSERT_EQ(estado.has_value(), c.ok) << c.body;
        if (c.ok) {
            EXPECT_TRUE(estado->is_object());
            EXPECT_EQ(estado->size(), c.keys) << c.body;
        } else {
            EXPECT_FALSE(estado.error().empty());
        }
    }
    EXPECT_NE(readRoomState("[1]").error().find("array"), std::string::npos);
}

TEST(ExtraerClientes, OnlyObjectsOfAnArray) {
    struct Case {
        std::string body;
        std::size_t clients;
    };
    const Case cases[] = {
        {R"({})", 0},
        {R"({"clientes":null})", 0},
        {R"({"clientes":"x"})", 0},
        {R"({"clientes":{"pubkey":"a"}})", 0},
        {R"({"clientes":[3,{"pubkey":"a"}]})", 1},
        {R"({"clientes":[{"pubkey":"a"},{"pubkey":"a"}]})", 2},
    };
    for (const auto& c : cases) {
        auto clients = extraerClientes(nlohmann::json::parse(c.body));
        EXPECT_EQ(clients.size(), c.clients) << c.body;
        for (const auto& client : clients) {
            EXPECT_EQ(client.Rol, "CLIENTE");
        }
    }
}

TEST(EstadoSala, HostAndBootId) {
    auto estado = nlohmann::json::parse(R"({"server_boot_id":"b1","host":{"pubkey":"H","nombre":"Ana"}})");
    EXPECT_EQ(bootIdOf(estado), "b1");
    ASSERT_TRUE(hostOf(estado).has_value());
    EXPECT_EQ(hostOf(estado)->Pubkey, "H");
    EXPECT_EQ(hostOf(estado)->Rol, "HOST");

    auto sinHost = nlohmann::json::parse(R"({"server_boot_id":5,"host":[{"pubkey":"H"}]})");
    EXPECT_EQ(bootIdOf(sinHost), "");
    EXPECT_FALSE(hostOf(sinHost).has_value());
}

TEST(EstadoSala, ChangeCounterOnlyAsANonNegativeInteger) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {R"({"cambios":0})", 0},
        {R"({"cambios":18446744073709551615})", 18446744073709551615u},
        {R"({})", std::nullopt},
        {R"({"cambios":-1})", std::nullopt},
        {R"({"cambios":1.5})", std::nullopt},
        {R"({"cambios":"3"})", std::nullopt},
        {R"({"cambios":null})", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(changeCounterOf(nlohmann::json::parse(text)), expected) << text;
    }
}

}  // namespace
}  // namespace quintarel::gui
