#include "gui/protocol/replies.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

struct ReplyCase {
    int status;
    std::string body;
    std::string error;  // empty: success; else the error text, or its prefix when it ends with "*"
};

void expectError(const std::string& actual, const std::string& expected, const std::string& body) {
    if (expected.ends_with('*')) {
        EXPECT_TRUE(actual.starts_with(expected.substr(0, expected.size() - 1))) << body << " -> " << actual;
        EXPECT_GT(actual.size(), expected.size() - 1) << body;
    } else {
        EXPECT_EQ(actual, expected) << body;
    }
}

TEST(CreateReply, ChecksInOrder) {
    const ReplyCase cases[] = {
        {200, R"({"codigo":"AB12","virtual_ip":"10.99.0.1","admin_token":"adm","udp_token":"udp"})", ""},
        {200, R"({"codigo":"","virtual_ip":"","admin_token":"","udp_token":""})", ""},
        {500, "boom\n", "Servidor devolvió error 500: boom\n"},
        {404, "not json", "Servidor devolvió error 404: not json"},
        {200, "null", "Respuesta incompleta: falta 'codigo'"},
        {200, R"({"codigo":12,"virtual_ip":"x","admin_token":"a","udp_token":"u"})",
         "Respuesta incompleta: falta 'codigo'"},
        {200, R"({"codigo":"A","admin_token":"a"})", "Respuesta incompleta: falta 'virtual_ip'"},
        {200, R"({"codigo":"A","virtual_ip":"v","admin_token":null,"udp_token":"u"})",
         "Respuesta incompleta: falta 'admin_token'"},
        {200, R"({"codigo":"A","virtual_ip":"v","admin_token":"a"})", "Respuesta incompleta: falta 'udp_token'"},
        {200, "[1]", "Respuesta inválida del servidor: *"},
        {200, "{\"codigo\":", "Respuesta inválida del servidor: *"},
        {200, R"({"codigo":"A"} extra)", "Respuesta inválida del servidor: *"},
        {200, "", "Respuesta inválida del servidor: *"},
    };
    for (const auto& c : cases) {
        auto reply = readCreateReply(c.status, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(reply.has_value()) << c.body;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.body;
            expectError(reply.error(), c.error, c.body);
        }
    }
    auto ok =
        readCreateReply(200, R"({"codigo":"AB12","virtual_ip":"10.99.0.1","admin_token":"adm","udp_token":"udp"})");
    EXPECT_EQ(ok->codigo, "AB12");
    EXPECT_EQ(ok->virtualIP, "10.99.0.1");
    EXPECT_EQ(ok->adminToken, "adm");
    EXPECT_EQ(ok->udpToken, "udp");
    EXPECT_EQ(ok->relay, "") << "no relay named: the server's own";
    const std::pair<std::string_view, std::string_view> relays[] = {
        {R"("relay":"198.51.100.7:51820")", "198.51.100.7:51820"}, {R"("relay":7)", ""}, {R"("relay":null)", ""}};
    for (const auto& [field, relay] : relays) {
        const std::string body = R"({"codigo":"AB12","virtual_ip":"10.99.0.1","admin_token":"adm","udp_token":"udp",)" +
                                 std::string(field) + "}";
        EXPECT_EQ(readCreateReply(200, body)->relay, relay) << body;
        const std::string joinBody =
            R"({"virtual_ip":"10.99.0.2","host":{"pubkey":"H"},"udp_token":"u",)" + std::string(field) + "}";
        EXPECT_EQ(readJoinReply(200, joinBody)->relay, relay) << joinBody;
    }
}

TEST(JoinReply, ChecksInOrder) {
    const ReplyCase cases[] = {
        {200, R"({"virtual_ip":"10.99.0.2","host":{"pubkey":"H"},"udp_token":"u","codigo":"XXXX"})", ""},
        {403, "Sala llena", "Servidor devolvió error 403: Sala llena"},
        {200, "null", "Respuesta incompleta: falta 'virtual_ip'"},
        {200, R"({"virtual_ip":"v","host":[],"udp_token":"u"})", "Respuesta incompleta: falta 'host'"},
        {200, R"({"virtual_ip":"v","host":null,"udp_token":"u"})", "Respuesta incompleta: falta 'host'"},
        {200, R"({"virtual_ip":"v","host":{},"udp_token":1})", "Respuesta incompleta: falta 'udp_token'"},
        {200, R"({"host":{},"udp_token":"u"})", "Respuesta incompleta: falta 'virtual_ip'"},
        {200, "true", "Respuesta inválida: *"},
        {200, "{", "Respuesta inválida: *"},
    };
    for (const auto& c : cases) {
        auto reply = readJoinReply(c.status, c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(reply.has_value()) << c.body;
        } else {
            ASSERT_FALSE(reply.has_value()) << c.body;
            expectError(reply.error(), c.error, c.body);
        }
    }
    auto ok = readJoinReply(200, R"({"virtual_ip":"10.99.0.2","host":{"pubkey":"H"},"udp_token":"u"})");
    EXPECT_EQ(ok->virtualIP, "10.99.0.2");
    EXPECT_EQ(ok->host, nlohmann::json({{"pubkey", "H"}}));
    EXPECT_EQ(ok->udpToken, "u");
}

TEST(OcultarTokens, WithholdsTokenValues) {
    EXPECT_EQ(withTokensHidden(R"({"codigo":"AB12","admin_token":"s3cret","udp_token":"u7","virtual_ip":"10.99.0.1"})"),
              R"({"codigo":"AB12","admin_token":"[oculto]","udp_token":"[oculto]","virtual_ip":"10.99.0.1"})");
    EXPECT_EQ(withTokensHidden("plain error"), "plain error");
    const std::string broken = R"({"admin_token":"s3cret",)";
    EXPECT_EQ(withTokensHidden(broken).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quintarel::gui
