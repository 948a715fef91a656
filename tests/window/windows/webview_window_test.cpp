#include "gui/platform/windows/console_stop.h"
#include "gui/platform/windows/page_resources.h"
#include "gui/platform/windows/webview_shell.h"
#include "tests/window/windows/fake_webview2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quintarel::gui::windows {
namespace {

using nlohmann::json;
using testing::fakeFunction;
using testing::fakeLoader;

constexpr unsigned kWait = 30000;  // milliseconds; only a broken window ever waits this long

const PageFile kPage[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>Hola</p>"},
    {"/app.js", "text/javascript; charset=utf-8", "console.log('hola');"},
};

// Answers every call with its method and arguments; its startup hook emits one event.
class RecordingApp : public BoundObject {
public:
    void startup(EventEmitter emit) override {
        ++startups;
        emit("sala:actualizada", json{{"codigo", "AB12"}});
    }
    void beginShutdown() override { ++shutdownsBegun; }
    void shutdown() override { ++shutdowns; }
    Result<json> call(std::string_view method, const json& args) override {
        return json{{"method", method}, {"args", args}};
    }

    std::atomic<int> startups{0};
    std::atomic<int> shutdownsBegun{0};
    std::atomic<int> shutdowns{0};
};

struct ShownError {
    std::wstring title;
    std::wstring text;
    bool windowOpen;  // whether the window was open behind the message
};

class WebViewWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_ = fakeFunction<testing::FakeReset>("fakeWebView2Reset");
        waitLoaded_ = fakeFunction<testing::FakeWaitLoaded>("fakeWebView2WaitLoaded");
        waitPosted_ = fakeFunction<testing::FakeWaitPosted>("fakeWebView2WaitPosted");
        act_ = fakeFunction<testing::FakeAct>("fakeWebView2Act");
        records_ = fakeFunction<testing::FakeRecords>("fakeWebView2Records");
        ASSERT_TRUE(reset_ && waitLoaded_ && waitPosted_ && act_ && records_) << "fake loader missing";
        reset_(0);
        setup_.loaderDll = fakeLoader();
        setup_.userDataFolder = fakeLoader().parent_path() / "profile";
        setup_.showError = [this](const std::wstring& title, const std::wstring& text) {
            errors_.push_back({title, text, ::FindWindowW(kWindowClass, nullptr) != nullptr});
        };
    }

    // Runs the window on this thread while `drive` acts on it from another once the page has loaded;
    // the window is closed afterwards unless `drive` has closed it.
    Status runDriven(const std::function<void()>& drive, bool drivenCloses = false) {
        std::thread driver([&] {
            bool loaded = waitLoaded_(kWait) != 0;
            if (loaded) {
                drive();
            } else {
                ADD_FAILURE() << "the page never loaded";
            }
            if (!loaded || !drivenCloses) {
                act(json{{"op", "close"}});
            }
        });
        Status shown = runWebViewShell(app_, options_, kPage, setup_);
        driver.join();
        return shown;
    }

    json act(const json& request) {
        std::string out(1 << 16, '\0');
        std::size_t length = act_(request.dump().c_str(), out.data(), out.size());
        if (length == 0 || length >= out.size()) {
            return json{{"error", "not taken"}};
        }
        out.resize(length);
        return json::parse(out);
    }

    json records() {
        std::string out(1 << 20, '\0');
        std::size_t length = records_(out.data(), out.size());
        out.resize(length < out.size() ? length : 0);
        return json::parse(out);
    }

    std::vector<json> recordsOf(std::string_view call) {
        std::vector<json> found;
        for (const json& entry : records()) {
            if (entry["call"] == call) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // The web messages posted to the page, in order.
    std::vector<json> posted() {
        std::vector<json> messages;
        for (const json& entry : recordsOf("PostWebMessageAsJson")) {
            messages.push_back(entry["json"]);
        }
        return messages;
    }

    std::string pageUri(std::string_view path) const { return "https://app.quintarel.invalid" + std::string(path); }

    testing::FakeReset reset_ = nullptr;
    testing::FakeWaitLoaded waitLoaded_ = nullptr;
    testing::FakeWaitPosted waitPosted_ = nullptr;
    testing::FakeAct act_ = nullptr;
    testing::FakeRecords records_ = nullptr;
    RecordingApp app_;
    WindowOptions options_{.title = "Quintarel",
                           .width = 1500,
                           .height = 725,
                           .red = 15,
                           .green = 15,
                           .blue = 20,
                           .alpha = 1,
                           .primaryServer = "es.example.test",
                           .secondaryServer = "192.0.2.7:8000"};
    WebViewSetup setup_;
    std::vector<ShownError> errors_;
};

TEST_F(WebViewWindowTest, WithoutTheLoaderTellsTheUserAndFails) {
    setup_.loaderDll = fakeLoader().parent_path() / "absent" / "WebView2Loader.dll";
    Status shown = runWebViewShell(app_, options_, kPage, setup_);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("WebView2Loader.dll"), std::string::npos) << shown.error();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].text.find(L"WebView2"), std::wstring::npos);
    EXPECT_NE(errors_[0].text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
    EXPECT_FALSE(errors_[0].windowOpen);
    EXPECT_EQ(app_.startups, 0);
    EXPECT_EQ(app_.shutdowns, 0);
}

TEST_F(WebViewWindowTest, WithoutTheRuntimeTellsTheUserAndFails) {
    reset_(1);
    Status shown = runWebViewShell(app_, options_, kPage, setup_);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("WebView2"), std::string::npos) << shown.error();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].title.find(L"WebView2"), std::wstring::npos);
    EXPECT_FALSE(errors_[0].windowOpen);
    EXPECT_TRUE(recordsOf("CreateCoreWebView2Controller").empty());
    EXPECT_EQ(app_.startups, 0);
    EXPECT_EQ(app_.shutdowns, 0);
}

TEST_F(WebViewWindowTest, StartsWithTheBridgeAndLoadsThePageAtItsOrigin) {
    Status shown = runDriven([] {});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(errors_.empty());

    auto environments = recordsOf("CreateCoreWebView2EnvironmentWithOptions");
    ASSERT_EQ(environments.size(), 1u);
    EXPECT_EQ(environments[0]["userDataFolder"], setup_.userDataFolder.string());
    auto controllers = recordsOf("CreateCoreWebView2Controller");
    ASSERT_EQ(controllers.size(), 1u);
    EXPECT_TRUE(controllers[0]["parentIsWindow"].get<bool>());

    auto filters = recordsOf("AddWebResourceRequestedFilter");
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0]["uri"], "https://app.quintarel.invalid/*");
    EXPECT_EQ(filters[0]["context"], 0);

    auto scripts = recordsOf("AddScriptToExecuteOnDocumentCreated");
    ASSERT_EQ(scripts.size(), 1u);
    const std::string script = scripts[0]["script"];
    for (std::string_view part : {"window.chrome.webview", "window.App", "window.runtime", "ObtenerEstadoSesion",
                                  R"("es":"es.example.test")", R"("us":"192.0.2.7:8000")"}) {
        EXPECT_NE(script.find(part), std::string::npos) << part;
    }

    // The script is in place before the page is asked for.
    json all = records();
    std::size_t scriptAt = 0;
    std::size_t navigateAt = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i]["call"] == "AddScriptToExecuteOnDocumentCreated")
            scriptAt = i;
        if (all[i]["call"] == "Navigate" && navigateAt == 0)
            navigateAt = i;
    }
    EXPECT_LT(scriptAt, navigateAt);
    auto navigations = recordsOf("Navigate");
    ASSERT_EQ(navigations.size(), 1u);
    EXPECT_EQ(navigations[0]["uri"], "https://app.quintarel.invalid/");

    auto colours = recordsOf("put_DefaultBackgroundColor");
    ASSERT_EQ(colours.size(), 1u);
    // Translucent: transparent over the window's own colour.
    EXPECT_EQ(colours[0], (json{{"call", "put_DefaultBackgroundColor"}, {"a", 0}, {"r", 15}, {"g", 15}, {"b", 20}}));
    EXPECT_FALSE(recordsOf("put_Bounds").empty());
    EXPECT_EQ(recordsOf("put_AreDevToolsEnabled").at(0)["value"], false);
    EXPECT_EQ(recordsOf("put_AreDefaultContextMenusEnabled").at(0)["value"], false);

    EXPECT_EQ(recordsOf("Close").size(), 1u);
    EXPECT_EQ(app_.startups, 1);
    EXPECT_EQ(app_.shutdownsBegun, 1);
    EXPECT_EQ(app_.shutdowns, 1);
}

TEST_F(WebViewWindowTest, ServesThePageFilesWithTheirTypes) {
    struct Case {
        std::string uri;
        int status;
        std::string type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {pageUri("/"), 200, "text/html; charset=utf-8", "<!doctype html><p>Hola</p>"},
        {pageUri("/index.html"), 200, "text/html; charset=utf-8", "<!doctype html><p>Hola</p>"},
        {pageUri("/app.js?v=2#x"), 200, "text/javascript; charset=utf-8", "console.log('hola');"},
        {pageUri("/missing.css"), 404, "text/plain; charset=utf-8", "No encontrado"},
        {"https://example.com/app.js", 404, "text/plain; charset=utf-8", "No encontrado"},
    };
    std::vector<json> answers;
    Status shown = runDriven([&] {
        for (const Case& c : cases) {
            answers.push_back(act(json{{"op", "resource"}, {"uri", c.uri}}));
        }
    });
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].uri);
        EXPECT_EQ(answers[i]["status"], cases[i].status);
        EXPECT_NE(answers[i]["headers"].get<std::string>().find("Content-Type: " + cases[i].type), std::string::npos)
            << answers[i]["headers"];
        EXPECT_EQ(answers[i]["body"], cases[i].body);
    }
}

TEST_F(WebViewWindowTest, RefusesNavigationElsewhereAndNewWindows) {
    struct Case {
        std::string uri;
        bool cancel;
    };
    const std::vector<Case> cases = {
        {pageUri("/"), false},
        {pageUri("/index.html?x=1"), false},
        {"https://example.com/", true},
        {"http://app.quintarel.invalid/", true},
        {"https://app.quintarel.invalid.example.com/", true},
        {"file:///C:/Windows/win.ini", true},
        {"about:blank", true},
    };
    std::vector<json> answers;
    json newWindow;
    Status shown = runDriven([&] {
        for (const Case& c : cases) {
            answers.push_back(act(json{{"op", "navigate"}, {"uri", c.uri}}));
        }
        newWindow = act(json{{"op", "newWindow"}, {"uri", pageUri("/")}});
    });
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answers[i]["cancel"], cases[i].cancel) << cases[i].uri;
    }
    EXPECT_EQ(newWindow["handled"], true);
}

TEST_F(WebViewWindowTest, CallsFromThePageReachTheAppAndAreAnswered) {
    std::vector<json> messages;
    Status shown = runDriven([&] {
        // The startup hook's event, held until the page had loaded.
        ASSERT_EQ(waitPosted_(1, kWait), 1);
        // From another origin: dropped without an answer.
        act(json{{"op", "message"},
                 {"source", "https://example.com/"},
                 {"text", R"({"id":1,"method":"ObtenerInfo","args":[]})"}});
        act(json{
            {"op", "message"}, {"source", pageUri("/")}, {"text", R"({"id":7,"method":"CrearMundo","args":["Ana"]})"}});
        ASSERT_EQ(waitPosted_(2, kWait), 1);
        act(json{{"op", "message"}, {"source", pageUri("/")}, {"text", R"({"id":8,"method":"Borrar","args":[]})"}});
        ASSERT_EQ(waitPosted_(3, kWait), 1);
        messages = posted();
    });
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (json{{"kind", "event"}, {"name", "sala:actualizada"}, {"data", {{"codigo", "AB12"}}}}));
    EXPECT_EQ(
        messages[1],
        (json{{"kind", "settle"}, {"id", 7}, {"ok", true}, {"value", {{"method", "CrearMundo"}, {"args", {"Ana"}}}}}));
    EXPECT_EQ(messages[2], (json{{"kind", "settle"}, {"id", 8}, {"ok", false}, {"value", "llamada no válida"}}));
}

TEST_F(WebViewWindowTest, ReloadsAfterAPageCrashWithinItsBudget) {
    std::size_t navigations = 0;
    std::size_t closedWhileOpen = 0;
    Status shown = runDriven([&] {
        for (int i = 0; i < 4; ++i) {
            act(json{{"op", "processFailed"}, {"kind", 1}});
        }
        // The window lets go of its web view after the event has returned; each act is one more turn
        // of the window's loop.
        for (int turn = 0; turn < 1000 && recordsOf("Close").empty(); ++turn) {
            act(json{{"op", "resource"}, {"uri", pageUri("/")}});
        }
        navigations = recordsOf("Navigate").size();
        closedWhileOpen = recordsOf("Close").size();
    });
    ASSERT_TRUE(shown) << shown.error();
    // The first load and three reloads; the fourth crash leaves the window without its web view, and
    // the session goes on until the window is closed.
    EXPECT_EQ(navigations, 4u);
    EXPECT_EQ(closedWhileOpen, 1u);
    EXPECT_EQ(recordsOf("Close").size(), 1u);
    EXPECT_EQ(app_.shutdowns, 1);
}

TEST_F(WebViewWindowTest, AConsoleStopClosesTheWindowAndEndsTheSession) {
    BOOL handled = FALSE;
    Status shown = runDriven([&] { handled = closeWindowOnConsoleStop(CTRL_C_EVENT); }, true);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(handled);
    EXPECT_EQ(app_.shutdowns, 1);
    // Without a window the event is left to the next handler.
    EXPECT_FALSE(closeWindowOnConsoleStop(CTRL_BREAK_EVENT));
}

}  // namespace
}  // namespace quintarel::gui::windows
