#include "gui/protocol/replies.h"
#include "gui/protocol/room_state.h"

#include <gtest/gtest.h>

#include <random>

namespace quintarel::gui {
namespace {

// Replies and room states come from outside: no body, however broken, may throw or crash the reader.
TEST(OutsideInput, ArbitraryBodiesAreReadWithoutThrowing) {
    const std::string seeds[] = {
        R"({"codigo":"AB12","virtual_ip":"10.99.0.1","admin_token":"a","udp_token":"u"})",
        R"({"virtual_ip":"v","host":{"pubkey":"H"},"udp_token":"u"})",
        R"({"server_boot_id":"b","host":{"pubkey":"H"},"clientes":[{"pubkey":"C"},1,null]})",
        std::string(300, '[') + std::string(300, ']'),
        "\xff\xfe\"\\u12",
    };
    std::mt19937 random(20261216);
    for (const auto& seed : seeds) {
        for (int round = 0; round < 200; ++round) {
            std::string body = seed;
            const int edits = 1 + static_cast<int>(random() % 4);
            for (int e = 0; e < edits && !body.empty(); ++e) {
                const std::size_t at = random() % body.size();
                switch (random() % 3) {
                case 0: body[at] = static_cast<char>(random() % 256); break;
                case 1: body.erase(at, 1 + random() % 8); break;
                default: body.insert(at, 1, "{}[]\",:\\0n"[random() % 10]); break;
                }
            }
            EXPECT_NO_THROW({
                (void)readCreateReply(200, body);
                (void)readJoinReply(200, body);
                (void)withTokensHidden(body);
                if (auto estado = readRoomState(body)) {
                    (void)bootIdOf(*estado);
                    (void)hostOf(*estado);
                    (void)extraerClientes(*estado);
                }
            }) << body;
        }
    }
}

}  // namespace
}  // namespace quintarel::gui
