#include "gui/platform/linux/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace quintarel::gui {
namespace {

using nlohmann::json;

struct ParseCase {
    const char* name;
    const char* text;
    bool ok;
    std::uint64_t id;
    const char* method;  // empty: the call is to be rejected
};

class ParseCallMessageTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCallMessageTest, ReadsIdMethodAndArguments) {
    const ParseCase& c = GetParam();
    Result<CallMessage> call = parseCallMessage(c.text);
    ASSERT_EQ(call.has_value(), c.ok);
    if (c.ok) {
        EXPECT_EQ(call->id, c.id);
        EXPECT_EQ(call->method, c.method);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseCallMessageTest,
    ::testing::Values(
        ParseCase{"Valid", R"({"id":3,"method":"UnirseAMundo","args":["AB12","Ana"]})", true, 3, "UnirseAMundo"},
        ParseCase{"NoArguments", R"({"id":1,"method":"ObtenerInfo","args":[]})", true, 1, "ObtenerInfo"},
        ParseCase{"UnknownMethod", R"({"id":4,"method":"startup","args":[]})", true, 4, ""},
        ParseCase{"MethodNotText", R"({"id":5,"method":7,"args":[]})", true, 5, ""},
        ParseCase{"ArgumentsNotList", R"({"id":6,"method":"CrearMundo","args":"Ana"})", true, 6, ""},
        ParseCase{"ArgumentsMissing", R"({"id":8,"method":"CrearMundo"})", true, 8, ""},
        ParseCase{"NoId", R"({"method":"CrearMundo","args":[]})", false, 0, ""},
        ParseCase{"NegativeId", R"({"id":-1,"method":"CrearMundo","args":[]})", false, 0, ""},
        ParseCase{"IdNotNumber", R"({"id":"1","method":"CrearMundo","args":[]})", false, 0, ""},
        ParseCase{"NotAnObject", R"([1,"CrearMundo",[]])", false, 0, ""},
        ParseCase{"NotJson", "{id:1", false, 0, ""},
        // What JSON.stringify makes of a text with a lone surrogate: no JSON reader takes it, yet its
        // promise must be rejected rather than left pending.
        ParseCase{"LoneSurrogate", R"({"id":9,"method":"CrearMundo","args":["\ud800"]})", true, 9, ""},
        ParseCase{"BrokenAfterTheId", R"({"id":10,"method":)", true, 10, ""},
        ParseCase{"BrokenId", R"({"id":1x,"method":"CrearMundo"})", false, 0, ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SettleScriptTest, ResolvesWithTheObjectAndRejectsWithTheErrorText) {
    EXPECT_EQ(settleScript(7, json{{"ok", true}}), R"(window.__quintarelBridge.settle(7, true, {"ok":true});)");
    EXPECT_EQ(settleScript(8, fail("falló \"x\"")),
              R"(window.__quintarelBridge.settle(8, false, "fall\u00f3 \"x\"");)");
}

TEST(ScriptTextTest, OutsideTextStaysInsideItsStringLiteral) {
    // Line separators end a line in older JavaScript; invalid UTF-8 must not abort the dump.
    std::string hostile = "a\"</script>\u2028\u2029\\";
    std::string script = emitScript("sala:actualizada", json{{"codigo", hostile + "\xff"}});
    EXPECT_EQ(script, R"(window.__quintarelBridge.emit("sala:actualizada", {"codigo":"a\"</script>\u2028\u2029\\\ufffd"});)");

    std::string bridge = bridgeScript("es.ejemplo.test", hostile);
    EXPECT_NE(bridge.find(R"(window.QUINTAREL_SERVERS = {"es":"es.ejemplo.test","us":"a\"</script>\u2028\u2029\\"};)"),
              std::string::npos);
    for (char c : bridge) {
        EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
}

// Runs the bridge in JavaScriptCore with a stand-in for WebKit's message handler, and settles and emits
// through the scripts the shell evaluates.
class BridgeInJavaScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        run("var window = globalThis; var posted = [];"
            "window.webkit = { messageHandlers: { quintarel: { postMessage(m) { posted.push(JSON.parse(m)); } } } };");
        run(bridgeScript("es.ejemplo.test", "203.0.113.5:8000"));
    }

    std::string run(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context_.get(), script.c_str(), static_cast<gssize>(script.size()));
        JSCException* exception = jsc_context_get_exception(context_.get());
        EXPECT_EQ(exception, nullptr) << (exception ? jsc_exception_get_message(exception) : "") << " in " << script;
        jsc_context_clear_exception(context_.get());
        gchar* text = jsc_value_to_json(value, 0);
        std::string result = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
        return result;
    }

    std::unique_ptr<JSCContext, decltype(&g_object_unref)> context_{jsc_context_new(), &g_object_unref};
};

TEST_F(BridgeInJavaScriptTest, DefinesOneFunctionPerMethodAndTheServers) {
    EXPECT_EQ(run("Object.keys(App).sort()"),
              R"(["CambiarServidor","CerrarVentana","CrearMundo","Desconectar","ExpulsarCliente","MostrarBandeja",)"
              R"("Notificar","ObtenerEstadoSesion","ObtenerInfo","PreguntarAlCerrar","UnirseAMundo"])");
    EXPECT_EQ(run("QUINTAREL_SERVERS"), R"({"es":"es.ejemplo.test","us":"203.0.113.5:8000"})");
}

TEST_F(BridgeInJavaScriptTest, EachCallIsPostedAndSettledByItsId) {
    run("var outcome = {};"
        "App.UnirseAMundo('AB12', 'Ana').then(v => outcome.first = v);"
        "App.CrearMundo('Ana').then(v => outcome.second = v, e => outcome.second = 'rechazo: ' + e.message);");
    EXPECT_EQ(run("posted"),
              R"([{"id":1,"method":"UnirseAMundo","args":["AB12","Ana"]},{"id":2,"method":"CrearMundo","args":["Ana"]}])");

    run(settleScript(2, fail("sin conexión")));
    run(settleScript(1, json{{"ok", true}, {"codigo", "AB12"}}));
    run(settleScript(1, json{{"ok", false}}));  // a second answer for the same call changes nothing
    run(settleScript(99, json::object()));       // nor does an answer for a call never made

    EXPECT_EQ(run("outcome"), R"({"second":"rechazo: sin conexión","first":{"codigo":"AB12","ok":true}})");
}

TEST_F(BridgeInJavaScriptTest, EventsReachEveryHandlerOfTheirNameInOrder) {
    run("var seen = [];"
        "runtime.EventsOn('sala:actualizada', d => seen.push(['a', d.codigo]));"
        "runtime.EventsOn('sala:actualizada', () => { throw new Error('roto'); });"
        "var off = runtime.EventsOn('sala:actualizada', d => seen.push(['b', d.codigo]));"
        "runtime.EventsOn('sala:cerrada', d => seen.push(['c', d.motivo]));"
        "console.error = () => {};");
    run(emitScript("sala:actualizada", json{{"codigo", "AB12"}}));
    run("off()");
    run(emitScript("sala:cerrada", json{{"motivo", "Has sido expulsado de la sala."}}));
    run(emitScript("sala:actualizada", json{{"codigo", "CD34"}}));
    run(emitScript("otro", json::object()));

    EXPECT_EQ(run("seen"), R"([["a","AB12"],["b","AB12"],["c","Has sido expulsado de la sala."],["a","CD34"]])");
}

}  // namespace
}  // namespace quintarel::gui
