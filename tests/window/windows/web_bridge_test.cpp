#include "gui/platform/windows/web_bridge.h"

#include "gui/shell/call_message.h"

#include <gtest/gtest.h>

namespace quintarel::gui::windows {
namespace {

using nlohmann::json;

TEST(WebBridgeTest, ScriptDefinesThePageSideOverTheWebViewChannel) {
    std::string script = bridgeScript("es.example.test", "192.0.2.7:8000");
    EXPECT_NE(script.find("window.chrome.webview"), std::string::npos);
    EXPECT_NE(script.find("channel.postMessage(JSON.stringify({ id, method, args }))"), std::string::npos);
    EXPECT_NE(script.find("channel.addEventListener('message'"), std::string::npos);
    EXPECT_NE(script.find(R"(window.QUINTAREL_SERVERS = {"es":"es.example.test","us":"192.0.2.7:8000"};)"),
              std::string::npos);
    for (std::string_view method : kAppMethods) {
        EXPECT_NE(script.find(std::string("\"").append(method).append("\"")), std::string::npos) << method;
    }
    EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left";
}

TEST(WebBridgeTest, ServerNamesCannotBreakOutOfTheScript) {
    std::string script = bridgeScript("a\"};alert(1);//\u2028", "b");
    EXPECT_NE(script.find(R"("es":"a\"};alert(1);//\u2028")"), std::string::npos) << script;
}

TEST(WebBridgeTest, MessagesSettleCallsAndCarryEvents) {
    struct Case {
        std::string message;
        json expected;
    };
    const Case cases[] = {
        {settleMessage(3, json{{"codigo", "AB12"}}),
         {{"kind", "settle"}, {"id", 3}, {"ok", true}, {"value", {{"codigo", "AB12"}}}}},
        {settleMessage(4, fail("sin conexión")),
         {{"kind", "settle"}, {"id", 4}, {"ok", false}, {"value", "sin conexión"}}},
        {eventMessage("sala:cerrada", json{{"motivo", "expulsado"}}),
         {{"kind", "event"}, {"name", "sala:cerrada"}, {"data", {{"motivo", "expulsado"}}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::parse(c.message), c.expected) << c.message;
        // ASCII only: nothing the web view's JSON reader could take for a line end.
        for (char ch : c.message) {
            EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << c.message;
        }
    }
}

TEST(WebBridgeTest, InvalidTextFromOutsideIsReplacedNotFatal) {
    std::string message = eventMessage("sala:actualizada", json{{"nombre", std::string("Ana\xff")}});
    EXPECT_EQ(json::parse(message)["data"]["nombre"], "Ana\xef\xbf\xbd");
}

}  // namespace
}  // namespace quintarel::gui::windows
