#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/console_stop.h"
#include "gui/platform/windows/page_resources.h"
#include "gui/platform/windows/start_failure.h"
#include "gui/platform/windows/webview_shell.h"
#include "tests/window/windows/fake_webview2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <knownfolders.h>
#include <shlobj.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quintarel::gui::windows {
namespace {

using nlohmann::json;
using testing::fakeFunction;
using testing::fakeLoader;
using quintarel::windows::narrow;

constexpr unsigned kWait = 30000;  // milliseconds; only a broken window ever waits this long

const PageFile kPage[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>Hola</p>"},
    {"/app.js", "text/javascript; charset=utf-8", "console.log('hola');"},
};

// Answers every call with its method and arguments; its startup hook emits one event and keeps the
// emitter for the test. "CambiarServidor" answers only once `release` is set.
class RecordingApp : public BoundObject {
public:
    void startup(EventEmitter emit) override {
        ++startups;
        emitter = emit;
        emit("sala:actualizada", json{{"codigo", "AB12"}});
    }
    void beginShutdown() override { ++shutdownsBegun; }
    void shutdown() override {
        ++shutdowns;
        if (onShutdown) {
            onShutdown();
        }
    }
    Result<json> call(std::string_view method, const json& args) override {
        if (method == "CambiarServidor") {
            released.wait();
        }
        ++returned;
        return json{{"method", method}, {"args", args}};
    }

    std::atomic<int> startups{0};
    std::atomic<int> shutdownsBegun{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> returned{0};
    EventEmitter emitter;
    std::function<void()> onShutdown;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// Another program showing a window of the shell's class (other_quintarel_window), while this lives.
class OtherProgramWindow {
public:
    OtherProgramWindow() {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE outputRead = nullptr;
        HANDLE outputWrite = nullptr;
        HANDLE inputRead = nullptr;
        if (::CreatePipe(&outputRead, &outputWrite, &inherit, 0) == 0) {
            return;
        }
        if (::CreatePipe(&inputRead, &input_, &inherit, 0) == 0) {
            ::CloseHandle(outputRead);
            ::CloseHandle(outputWrite);
            return;
        }
        ::SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = inputRead;
        startup.hStdOutput = outputWrite;
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command =
            L"\"" + (executablePath()->parent_path() / L"other_quintarel_window.exe").wstring() + L"\"";
        PROCESS_INFORMATION started{};
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                             &started) != 0) {
            process_ = started.hProcess;
            ::CloseHandle(started.hThread);
        }
        ::CloseHandle(inputRead);
        ::CloseHandle(outputWrite);
        std::string said;
        char byte = 0;
        DWORD read = 0;
        while (process_ != nullptr && said.size() < 16 && ::ReadFile(outputRead, &byte, 1, &read, nullptr) != 0 &&
               read == 1 && byte != '\n') {
            said += byte;
        }
        // Its standard output is in text mode: the line ends in CR LF.
        ready_ = said == "ready\r";
        ::CloseHandle(outputRead);
    }
    ~OtherProgramWindow() {
        finish();
        if (process_ != nullptr) {
            ::CloseHandle(process_);
        }
    }
    OtherProgramWindow(const OtherProgramWindow&) = delete;
    OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;

    bool ready() const { return ready_; }

    // Ends the program; its exit code is how many times its window was asked to close.
    DWORD finish() {
        if (input_ != nullptr) {
            ::CloseHandle(std::exchange(input_, nullptr));
        }
        DWORD code = STILL_ACTIVE;
        if (process_ != nullptr && ::WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0) {
            ::GetExitCodeProcess(process_, &code);
        }
        return code;
    }

private:
    HANDLE input_ = nullptr;
    HANDLE process_ = nullptr;
    bool ready_ = false;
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
        reset_(testing::kNothingFails);
        setup_.loaderDll = fakeLoader();
        setup_.userDataFolder = fakeLoader().parent_path() / "profile";
        setup_.showError = [this](const std::wstring& title, const std::wstring& text) {
            errors_.push_back({title, text, ownWindow() != nullptr});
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
    // Smaller than the program's 1500x725: the test display is 1024 pixels wide, and the system keeps a
    // window within the screen.
    WindowOptions options_{.title = "Quintarel",
                           .width = 900,
                           .height = 600,
                           .red = 15,
                           .green = 15,
                           .blue = 20,
                           .alpha = 1,
                           .primaryServer = "es.example.test",
                           .secondaryServer = "192.0.2.7:8000"};
    WebViewSetup setup_;
    std::vector<ShownError> errors_;
};

// A DLL beside the program under the loader's name that is not the loader: the message points to the
// install notes.
TEST_F(WebViewWindowTest, AnUnusableLoaderPointsToTheInstallNotesAndFails) {
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    setup_.loaderDll = std::filesystem::path(system) / L"version.dll";
    Status shown = runWebViewShell(app_, options_, kPage, setup_);
    ASSERT_FALSE(shown);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].title, loaderUnusableTitle());
    // Not the runtime's download: the loader is a file of the program's folder, as step 4 of the notes says.
    EXPECT_NE(errors_[0].text.find(L"LEEME.txt"), std::wstring::npos);
    EXPECT_NE(errors_[0].text.find(L"paso 4"), std::wstring::npos);
    EXPECT_NE(errors_[0].text.find(L"WebView2Loader.dll"), std::wstring::npos);
    EXPECT_NE(errors_[0].text.find(L"orvik-gui.exe"), std::wstring::npos);
    EXPECT_EQ(errors_[0].text.find(L"Evergreen"), std::wstring::npos);
    EXPECT_FALSE(errors_[0].windowOpen);
    EXPECT_EQ(app_.startups, 0);
    EXPECT_EQ(app_.shutdowns, 0);
}

// Where the runtime's installer registers it: for all users in the registry's 32-bit view, or per user.
struct RuntimeRegistration {
    HKEY root;
    REGSAM view;
    const char* name;
};
const RuntimeRegistration kForAllUsers{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "for all users"};
const RuntimeRegistration kPerUser{HKEY_CURRENT_USER, 0, "per user"};

// The fake runtime laid out in the prefix as the runtime's installer lays out the real one: the client
// DLL in its version's folder under Program Files (x86), and the registration with the version and the
// folder. Both are removed again at the end.
class InstalledFakeRuntime {
public:
    static constexpr wchar_t kClientKey[] =
        L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

    // `withClient` false: registered, but the version's folder lacks the DLL.
    InstalledFakeRuntime(const std::wstring& version, bool withClient,
                         const RuntimeRegistration& registration = kForAllUsers)
        : registration_(registration) {
        PWSTR programFiles = nullptr;
        EXPECT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesX86, 0, nullptr, &programFiles)));
        application_ = std::filesystem::path(programFiles) / L"Microsoft" / L"EdgeWebView" / L"Application";
        ::CoTaskMemFree(programFiles);
        const std::filesystem::path client = application_ / version / L"EBWebView" / L"x64";
        std::filesystem::create_directories(client);
        if (withClient) {
            std::filesystem::copy_file(testing::fakeRuntimeClient(), client / L"EmbeddedBrowserWebView.dll");
        }
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(registration_.root, kClientKey, 0, nullptr, 0,
                                    KEY_SET_VALUE | registration_.view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setString(key, L"pv", version);
        setString(key, L"location", application_.wstring());
        setString(key, L"name", L"Microsoft Edge WebView2 Runtime");
        ::RegCloseKey(key);
    }
    ~InstalledFakeRuntime() {
        ::RegDeleteKeyExW(registration_.root, kClientKey, registration_.view, 0);
        std::error_code ignored;
        std::filesystem::remove_all(application_.parent_path(), ignored);
    }
    InstalledFakeRuntime(const InstalledFakeRuntime&) = delete;
    InstalledFakeRuntime& operator=(const InstalledFakeRuntime&) = delete;

private:
    static void setString(HKEY key, const wchar_t* name, const std::wstring& value) {
        EXPECT_EQ(::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    RuntimeRegistration registration_;
    std::filesystem::path application_;
};

TEST_F(WebViewWindowTest, WithoutALoaderStartsThroughTheInstalledRuntime) {
    setup_.loaderDll = fakeLoader().parent_path() / "absent" / "WebView2Loader.dll";
    for (const RuntimeRegistration& registration : {kForAllUsers, kPerUser}) {
        SCOPED_TRACE(registration.name);
        reset_(testing::kNothingFails);
        InstalledFakeRuntime runtime(L"120.0.2210.91", true, registration);
        Status shown = runDriven([] {});
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_TRUE(errors_.empty());
        auto entries = recordsOf("CreateWebViewEnvironmentWithOptionsInternal");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0]["joinRunningBrowser"].get<bool>());
        EXPECT_EQ(entries[0]["runtimeKind"], 0);
        auto environments = recordsOf("CreateCoreWebView2EnvironmentWithOptions");
        ASSERT_EQ(environments.size(), 1u);
        EXPECT_EQ(environments[0]["userDataFolder"], setup_.userDataFolder.string());
        EXPECT_EQ(recordsOf("CreateCoreWebView2Controller").size(), 1u);
    }
    EXPECT_EQ(app_.startups, 2);
}

TEST_F(WebViewWindowTest, ALoaderBesideTheProgramComesBeforeTheInstalledRuntime) {
    InstalledFakeRuntime runtime(L"120.0.2210.91", true);
    Status shown = runDriven([] {});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(recordsOf("CreateWebViewEnvironmentWithOptionsInternal").empty());
    EXPECT_EQ(recordsOf("CreateCoreWebView2EnvironmentWithOptions").size(), 1u);
}

// No loader and no runtime the window can use: the runtime's download, before any window opens.
TEST_F(WebViewWindowTest, WithoutALoaderOrAUsableRuntimeTellsTheUserToInstallTheRuntime) {
    struct Case {
        std::wstring version;  // empty: nothing registered
        bool withClient;
    };
    const Case cases[] = {
        {L"", false},
        {L"86.0.615.99", true},  // older than the window needs
        {L"120.0.2210.91", false},
        {L"120.0.beta", true},
        {L"120.0.2210", true},
    };
    setup_.loaderDll = fakeLoader().parent_path() / "absent" / "WebView2Loader.dll";
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.version));
        errors_.clear();
        std::optional<InstalledFakeRuntime> runtime;
        if (!c.version.empty()) {
            runtime.emplace(c.version, c.withClient);
        }
        Status shown = runWebViewShell(app_, options_, kPage, setup_);
        ASSERT_FALSE(shown);
        EXPECT_NE(shown.error().find("WebView2"), std::string::npos) << shown.error();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].title, runtimeMissingTitle());
        EXPECT_EQ(errors_[0].text, runtimeMissingText());
        EXPECT_FALSE(errors_[0].windowOpen);
    }
    EXPECT_TRUE(recordsOf("CreateWebViewEnvironmentWithOptionsInternal").empty());
    EXPECT_TRUE(recordsOf("CreateCoreWebView2Controller").empty());
    EXPECT_EQ(app_.startups, 0);
}

TEST_F(WebViewWindowTest, WithoutTheRuntimeTellsTheUserAndFails) {
    reset_(testing::kRuntimeMissing);
    Status shown = runWebViewShell(app_, options_, kPage, setup_);
    ASSERT_FALSE(shown);
    EXPECT_NE(shown.error().find("WebView2"), std::string::npos) << shown.error();
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].title, runtimeMissingTitle());
    EXPECT_NE(errors_[0].text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
    EXPECT_EQ(errors_[0].text.find(L"LEEME.txt"), std::wstring::npos);
    EXPECT_FALSE(errors_[0].windowOpen);
    EXPECT_TRUE(recordsOf("CreateCoreWebView2Controller").empty());
    EXPECT_EQ(app_.startups, 0);
    EXPECT_EQ(app_.shutdowns, 0);
}

TEST_F(WebViewWindowTest, OtherStartFailuresAreToldAndFail) {
    struct Case {
        testing::FakeFailure failure;
        std::string step;
    };
    const Case cases[] = {
        {testing::kControllerFails, "crear la vista web"},
        {testing::kBridgeScriptFails, "puente"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        errors_.clear();
        reset_(c.failure);
        Status shown = runWebViewShell(app_, options_, kPage, setup_);
        ASSERT_FALSE(shown);
        EXPECT_NE(shown.error().find(c.step), std::string::npos) << shown.error();
        ASSERT_EQ(errors_.size(), 1u);
        EXPECT_EQ(errors_[0].title, startFailedTitle());
        EXPECT_NE(errors_[0].text.find(L"0x80004005"), std::wstring::npos);
        EXPECT_FALSE(errors_[0].windowOpen);
    }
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
    EXPECT_EQ(recordsOf("put_IsZoomControlEnabled").at(0)["value"], false);
    EXPECT_EQ(recordsOf("put_AreBrowserAcceleratorKeysEnabled").at(0)["value"], false);
    // The page's size is the window's content, as on Linux, at 96 DPI under wine.
    auto bounds = recordsOf("put_Bounds");
    EXPECT_EQ(bounds.back()["width"], 900);
    EXPECT_EQ(bounds.back()["height"], 600);
    auto focus = recordsOf("MoveFocus");
    ASSERT_FALSE(focus.empty());
    EXPECT_EQ(focus[0]["reason"], 0);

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
        {"https://app.quintarel.invalid:8443/", true},
        {"https://app.quintarel.invalid@example.com/", true},
        {"file:///C:/Windows/win.ini", true},
        {"about:blank", true},
        {"data:text/html,<p>hola</p>", true},
    };
    std::vector<json> answers;
    std::vector<json> frameAnswers;
    json newWindow;
    Status shown = runDriven([&] {
        for (const Case& c : cases) {
            answers.push_back(act(json{{"op", "navigate"}, {"uri", c.uri}}));
            frameAnswers.push_back(act(json{{"op", "frameNavigate"}, {"uri", c.uri}}));
        }
        newWindow = act(json{{"op", "newWindow"}, {"uri", pageUri("/")}});
    });
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(answers.size(), cases.size());
    ASSERT_EQ(frameAnswers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answers[i]["cancel"], cases[i].cancel) << cases[i].uri;
        EXPECT_EQ(frameAnswers[i]["cancel"], cases[i].cancel) << "frame: " << cases[i].uri;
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

// The window's own calls are answered by the window; the user's close asks the page while it wants
// that, and a second close while the page has not answered goes ahead.
TEST_F(WebViewWindowTest, TheUsersCloseAsksThePageFirstWhileItWantsThat) {
    std::vector<json> messages;
    bool visibleWhileAsking = false;
    Status shown = runDriven(
        [&] {
            ASSERT_EQ(waitPosted_(1, kWait), 1);
            const char* calls[] = {R"({"id":1,"method":"PreguntarAlCerrar","args":[true]})",
                                   R"({"id":2,"method":"MostrarBandeja","args":["AB12"]})",
                                   R"({"id":3,"method":"Notificar","args":["Quintarel","Caro se ha unido."]})"};
            for (std::size_t i = 0; i < std::size(calls); ++i) {
                act(json{{"op", "message"}, {"source", pageUri("/")}, {"text", calls[i]}});
                ASSERT_EQ(waitPosted_(static_cast<unsigned>(i) + 2, kWait), 1);
            }
            ::SendMessageW(ownWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
            ASSERT_EQ(waitPosted_(5, kWait), 1);
            visibleWhileAsking = ::IsWindowVisible(ownWindow()) != FALSE;
            messages = posted();
            ::SendMessageW(ownWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
        },
        true);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1], (json{{"kind", "settle"}, {"id", 1}, {"ok", true}, {"value", {{"ok", true}}}}));
    EXPECT_EQ(messages[2], (json{{"kind", "settle"}, {"id", 2}, {"ok", true}, {"value", {{"ok", true}}}}));
    EXPECT_EQ(messages[3], (json{{"kind", "settle"}, {"id", 3}, {"ok", true}, {"value", {{"ok", true}}}}));
    EXPECT_EQ(messages[4], (json{{"kind", "event"}, {"name", "ventana:cerrar"}, {"data", json::object()}}));
    EXPECT_TRUE(visibleWhileAsking);
    EXPECT_EQ(app_.shutdowns, 1);
    EXPECT_EQ(app_.returned, 0) << "the window's own calls never reach the bound object";
}

// The old page stays until the new one's content loads: a call it makes meanwhile is the old page's,
// and its answer must not reach the new page.
TEST_F(WebViewWindowTest, ACallFromTheOldPageIsNotAnsweredToTheReloadedOne) {
    std::vector<json> messages;
    Status shown = runDriven([&] {
        EXPECT_EQ(waitPosted_(1, kWait), 1);
        act(json{{"op", "navigate"}, {"uri", pageUri("/")}, {"hold", true}});
        act(json{{"op", "message"},
                 {"source", pageUri("/")},
                 {"text", R"({"id":7,"method":"CambiarServidor","args":["us"]})"}});
        act(json{{"op", "content"}});
        act(json{{"op", "complete"}});
        app_.release.set_value();
        for (int turn = 0; turn < 1000 && app_.returned < 1; ++turn) {
            act(json{{"op", "resource"}, {"uri", pageUri("/")}});
        }
        act(json{
            {"op", "message"}, {"source", pageUri("/")}, {"text", R"({"id":8,"method":"ObtenerInfo","args":[]})"}});
        EXPECT_EQ(waitPosted_(2, kWait), 1);
        messages = posted();
    });
    ASSERT_TRUE(shown) << shown.error();
    for (const json& message : messages) {
        EXPECT_NE(message.value("id", 0), 7) << message;
    }
    EXPECT_EQ(messages.back()["id"], 8);
}

// Events wait for the reloaded page; a navigation refused meanwhile (it completes unsuccessfully) does
// not count as the page loaded.
TEST_F(WebViewWindowTest, ARefusedNavigationDoesNotCountAsThePageLoaded) {
    Status shown = runDriven([&] {
        EXPECT_EQ(waitPosted_(1, kWait), 1);
        act(json{{"op", "navigate"}, {"uri", pageUri("/")}, {"hold", true}});
        act(json{{"op", "content"}});
        app_.emitter("sala:miembros", json{{"n", 2}});
        act(json{{"op", "resource"}, {"uri", pageUri("/")}});
        EXPECT_EQ(act(json{{"op", "navigate"}, {"uri", "https://example.com/"}})["cancel"], true);
        act(json{{"op", "resource"}, {"uri", pageUri("/")}});
        act(json{{"op", "complete"}});
        EXPECT_EQ(waitPosted_(2, kWait), 1);
    });
    ASSERT_TRUE(shown) << shown.error();
    // The event is posted only after the reloaded page's own successful completion.
    json all = records();
    std::optional<std::size_t> loadedAt;
    std::optional<std::size_t> eventAt;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i]["call"] == "NavigationCompleted" && all[i]["success"] == true) {
            loadedAt = i;
        }
        if (all[i]["call"] == "PostWebMessageAsJson" && all[i]["json"].value("name", "") == "sala:miembros") {
            eventAt = i;
        }
    }
    ASSERT_TRUE(loadedAt && eventAt);
    EXPECT_GT(*eventAt, *loadedAt);
}

TEST_F(WebViewWindowTest, OnlyRenderProcessFailuresReload) {
    struct Case {
        int kind;
        std::size_t navigations;  // the first load and the reloads
        bool pageLost;
    };
    const Case cases[] = {
        {0, 1, true},   // browser process gone
        {1, 2, false},  // render process exited
        {2, 2, false},  // render process unresponsive
        {3, 2, false},  // a frame's render process exited
        {4, 1, false},  // utility process
        {6, 1, false},  // GPU process
        {9, 1, false},  // unknown process
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        reset_(testing::kNothingFails);
        bool lost = false;
        Status shown = runDriven([&] {
            act(json{{"op", "processFailed"}, {"kind", c.kind}});
            // The page is let go of after the event has returned, in a later turn of the loop.
            for (int turn = 0; turn < 20 && !lost; ++turn) {
                lost = act(json{{"op", "resource"}, {"uri", pageUri("/")}}).contains("error");
            }
        });
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(recordsOf("Navigate").size(), c.navigations);
        EXPECT_EQ(lost, c.pageLost);
    }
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
    // A second Ctrl+C while the session is being left is handled as well: the process must not end
    // with the tunnel up.
    BOOL handledDuringShutdown = FALSE;
    bool hiddenDuringShutdown = false;
    app_.onShutdown = [&] {
        hiddenDuringShutdown = ::IsWindowVisible(ownWindow()) == FALSE;
        handledDuringShutdown = closeWindowOnConsoleStop(CTRL_C_EVENT);
    };
    Status shown = runDriven([&] { handled = closeWindowOnConsoleStop(CTRL_C_EVENT); }, true);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(handled);
    EXPECT_TRUE(handledDuringShutdown);
    EXPECT_TRUE(hiddenDuringShutdown);
    EXPECT_EQ(app_.shutdowns, 1);
    // Without a window the event is left to the next handler.
    EXPECT_EQ(ownWindow(), nullptr);
    EXPECT_FALSE(closeWindowOnConsoleStop(CTRL_BREAK_EVENT));
}

// Another copy of the program (or anything with a window of the class) is not this process's to close.
TEST_F(WebViewWindowTest, AConsoleStopLeavesOtherProgramsWindowsAlone) {
    OtherProgramWindow other;
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(ownWindow(), nullptr);
    EXPECT_FALSE(closeWindowOnConsoleStop(CTRL_C_EVENT));
    BOOL handled = FALSE;
    Status shown = runDriven([&] { handled = closeWindowOnConsoleStop(CTRL_C_EVENT); }, true);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_TRUE(handled);
    EXPECT_EQ(other.finish(), 0u);
}

// Logging off: the system is told why the program holds it up, and the session is left before the
// system ends the process.
TEST_F(WebViewWindowTest, LoggingOffLeavesTheSessionFirst) {
    int shutdownsAtEnd = 0;
    Status shown = runDriven([&] {
        HWND window = ownWindow();
        EXPECT_NE(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 0);
        ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        shutdownsAtEnd = app_.shutdowns;
    });
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shutdownsAtEnd, 1);
    EXPECT_EQ(app_.shutdowns, 1);
}

TEST_F(WebViewWindowTest, FollowsTheWindowsPositionScaleAndFocus) {
    std::size_t boundsBefore = 0;
    json lastBounds;
    Status shown = runDriven([&] {
        HWND window = ownWindow();
        boundsBefore = recordsOf("put_Bounds").size();
        // Moved to a monitor at 150%: the system's suggested rectangle is taken as it is.
        RECT suggested{50, 50, 50 + 960, 50 + 680};
        ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        lastBounds = recordsOf("put_Bounds").back();
        ::SendMessageW(window, WM_MOVE, 0, MAKELPARAM(10, 10));
        ::SendMessageW(window, WM_SETFOCUS, 0, 0);
    });
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_GT(recordsOf("put_Bounds").size(), boundsBefore);
    RECT frame{0, 0, 0, 0};
    ::AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0);
    EXPECT_EQ(lastBounds["width"], 960 - (frame.right - frame.left));
    EXPECT_EQ(lastBounds["height"], 680 - (frame.bottom - frame.top));
    EXPECT_FALSE(recordsOf("NotifyParentWindowPositionChanged").empty());
    EXPECT_GE(recordsOf("MoveFocus").size(), 2u);
}

TEST(InstalledSetupTest, KeepsTheProfileInTheUsersLocalApplicationData) {
    auto setup = installedSetup();
    ASSERT_TRUE(setup) << setup.error();
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(setup->userDataFolder, std::filesystem::path(local) / L"Quintarel" / L"WebView2");
    EXPECT_EQ(setup->loaderDll.filename(), L"WebView2Loader.dll");
}

}  // namespace
}  // namespace quintarel::gui::windows
