#include "gui/servers/server_list.h"

#include <gtest/gtest.h>

namespace quintarel::gui {
namespace {

TEST(ServerList, OnlyExactIdentifiersAreServers) {
    const ServerList servers{.primaryHost = "api.example.net", .secondaryAddr = "192.0.2.10"};
    struct Case {
        std::string id;
        std::optional<std::string> base;
    };
    const Case cases[] = {
        {"api.example.net", "https://api.example.net"},
        {"192.0.2.10", "http://192.0.2.10:8000"},
        {"API.example.net", std::nullopt},
        {"https://api.example.net", std::nullopt},
        {" api.example.net", std::nullopt},
        {"api.example.net ", std::nullopt},
        {"", std::nullopt},
        {"192.0.2.10:8000", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(baseURLForServer(servers, c.id), c.base) << "'" << c.id << "'";
    }
}

}  // namespace
}  // namespace quintarel::gui
