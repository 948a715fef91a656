// orvik-gui.exe started as the Start menu starts it, in a folder of its own with its settings, failing at
// start in each way it can: each failure shows the user its message box (read from the box itself and
// answered, as a user would) and writes its log line, and the program exits with status 1.
#include "common/platform/executable_path.h"
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/start_failure.h"
#include "tests/support/temp_dir.h"
#include "tests/window/windows/fake_webview2.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quintarel::gui::windows {
namespace {

using quintarel::windows::narrow;
using testing::FakeFailure;

// Only a broken start ever waits this long.
constexpr auto kWait = std::chrono::seconds(60);

const std::string kValidSettings =
    "api_key=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlq\n"
    "primary_host=api.example.net\n"
    "secondary_addr=192.0.2.10\n"
    "public_ip_url=https://ip.example.net/\n"
    "route_probe=192.0.2.1:80\n";

struct MessageBoxShown {
    std::wstring title;
    std::wstring text;
};

struct Outcome {
    std::optional<MessageBoxShown> box;
    DWORD exitCode = 0;
    std::string log;
};

struct Handle {
    HANDLE handle = nullptr;
    Handle() = default;
    explicit Handle(HANDLE h) : handle(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE h = nullptr) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
        handle = h;
    }
};

struct Search {
    DWORD process;
    HWND found = nullptr;
};

// A message box is a dialog of the system's class "#32770", a top-level window of the process.
BOOL CALLBACK findMessageBox(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    wchar_t name[16] = {};
    if (process == search->process && ::IsWindowVisible(window) &&
        ::GetClassNameW(window, name, static_cast<int>(std::size(name))) > 0 && std::wstring(name) == L"#32770") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::wstring windowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The box's text is its longest static control's (the icon is a static control without text).
BOOL CALLBACK findText(HWND child, LPARAM context) {
    auto* text = reinterpret_cast<std::wstring*>(context);
    wchar_t name[16] = {};
    if (::GetClassNameW(child, name, static_cast<int>(std::size(name))) > 0 && _wcsicmp(name, L"Static") == 0) {
        std::wstring candidate = windowText(child);
        if (candidate.size() > text->size()) {
            *text = candidate;
        }
    }
    return TRUE;
}

class StartFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(executablePath()->parent_path() / L"orvik-gui.exe", program_);
    }

    void writeSettings(const std::string& content) {
        std::ofstream(dir_.path() / L"orvik-gui.conf", std::ios::binary) << content;
    }

    // The fake loader beside the program, failing as `failure` says.
    void addLoader(FakeFailure failure) {
        std::filesystem::copy_file(testing::fakeLoader(), dir_.path() / L"WebView2Loader.dll");
        failure_ = failure;
    }

    // Starts the program with `arguments`, answers its message box when one appears and waits for it.
    Outcome start(const std::wstring& arguments = L"") {
        // A file of each start's own: the last start's may still be held while the system lets it go.
        const std::filesystem::path logFile = dir_.path() / (L"orvik-gui-" + std::to_wstring(++starts_) + L".log");
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle log(::CreateFileW(logFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
        EXPECT_NE(log.handle, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = log.handle;
        std::wstring commandLine = L"\"" + program_.wstring() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        const std::wstring failure = std::to_wstring(failure_);
        ::SetEnvironmentVariableW(testing::kFakeFailureVariable, failure.c_str());
        PROCESS_INFORMATION started{};
        const BOOL created = ::CreateProcessW(program_.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                              dir_.path().c_str(), &startup, &started);
        ::SetEnvironmentVariableW(testing::kFakeFailureVariable, nullptr);
        Outcome outcome;
        if (!created) {
            ADD_FAILURE() << "CreateProcessW: " << quintarel::windows::errorText(::GetLastError());
            return outcome;
        }
        process_.reset(started.hProcess);
        Handle thread(started.hThread);

        // The box's modal loop leaves the program waiting for input; the loop below waits no longer
        // than the box takes to appear, or the program to end without one.
        ::WaitForInputIdle(process_.handle, static_cast<DWORD>(kWait / std::chrono::milliseconds(1)));
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        Search search{started.dwProcessId};
        while (search.found == nullptr && ::WaitForSingleObject(process_.handle, 0) == WAIT_TIMEOUT &&
               std::chrono::steady_clock::now() < deadline) {
            ::EnumWindows(&findMessageBox, reinterpret_cast<LPARAM>(&search));
            if (search.found == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (search.found != nullptr) {
            MessageBoxShown box{windowText(search.found), {}};
            ::EnumChildWindows(search.found, &findText, reinterpret_cast<LPARAM>(&box.text));
            outcome.box = box;
            ::PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
        EXPECT_EQ(::WaitForSingleObject(process_.handle, static_cast<DWORD>(kWait / std::chrono::milliseconds(1))),
                  WAIT_OBJECT_0);
        ::GetExitCodeProcess(process_.handle, &outcome.exitCode);
        log.reset();
        std::ostringstream text;
        text << std::ifstream(logFile, std::ios::binary).rdbuf();
        outcome.log = text.str();
        return outcome;
    }

    void TearDown() override {
        // A program that opened a window instead of failing is not left behind.
        if (process_.handle != nullptr && ::WaitForSingleObject(process_.handle, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.handle, 1);
            ::WaitForSingleObject(process_.handle, INFINITE);
        }
    }

    quintarel::testing::TempDir dir_{"orvik-gui-start"};
    std::filesystem::path program_ = dir_.path() / L"orvik-gui.exe";
    FakeFailure failure_ = testing::kNothingFails;
    int starts_ = 0;
    Handle process_;
};

void expectContains(const std::wstring& text, const std::wstring& fragment) {
    EXPECT_NE(text.find(fragment), std::wstring::npos) << narrow(fragment) << " not in: " << narrow(text);
}

void expectContains(const std::string& text, const std::string& fragment) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " not in: " << text;
}

TEST_F(StartFailureTest, SettingsMissingOrWrongAreShownWithWhatToDo) {
    std::ifstream shipped(QUINTAREL_SHIPPED_SETTINGS, std::ios::binary);
    ASSERT_TRUE(shipped) << QUINTAREL_SHIPPED_SETTINGS;
    const std::string blank{std::istreambuf_iterator<char>(shipped), {}};
    struct Case {
        std::string content;
        std::wstring setting;
    };
    const Case cases[] = {
        {blank, L"el ajuste api_key (ORVIK_API_KEY)"},
        {kValidSettings + "secondary_addr=server.example\n", L"el ajuste secondary_addr (ORVIK_SECONDARY_ADDR)"},
        {kValidSettings + "apikey=x\n", L"línea 6: ajuste desconocido 'apikey'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        writeSettings(c.content);
        Outcome outcome = start();
        ASSERT_TRUE(outcome.box) << outcome.log;
        EXPECT_EQ(outcome.box->title, settingsProblemTitle());
        expectContains(outcome.box->text, c.setting);
        // The user is sent to the installer, an administrator to the file.
        expectContains(outcome.box->text, L"instalador");
        expectContains(outcome.box->text, (dir_.path() / L"orvik-gui.conf").wstring());
        EXPECT_EQ(outcome.exitCode, 1u);
        expectContains(outcome.log, "[!] Configuración incompleta: ");
        expectContains(outcome.log, narrow(c.setting));
    }
}

TEST_F(StartFailureTest, AnUnknownArgumentIsShown) {
    writeSettings(kValidSettings);
    Outcome outcome = start(L"--headles");
    ASSERT_TRUE(outcome.box) << outcome.log;
    EXPECT_EQ(outcome.box->title, unknownArgumentTitle());
    expectContains(outcome.box->text, L"\"--headles\"");
    EXPECT_EQ(outcome.exitCode, 1u);
    expectContains(outcome.log, "[!] Argumento desconocido: --headles");
}

// Settings as Notepad saves them (a byte-order mark, CR LF) are read: the start goes on to the web view,
// which finds neither a loader beside the program nor a runtime in the prefix.
TEST_F(StartFailureTest, SettingsWithAByteOrderMarkAreReadAndAMissingRuntimeIsShown) {
    std::string notepad = "\xEF\xBB\xBF";
    for (char c : kValidSettings) {
        notepad += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    writeSettings(notepad);
    Outcome outcome = start();
    ASSERT_TRUE(outcome.box) << outcome.log;
    EXPECT_EQ(outcome.box->title, runtimeMissingTitle());
    EXPECT_EQ(outcome.box->text, runtimeMissingText());
    EXPECT_EQ(outcome.exitCode, 1u);
    EXPECT_EQ(outcome.log.find("Configuración incompleta"), std::string::npos) << outcome.log;
    expectContains(outcome.log, "[!] No se pudo iniciar la ventana: ");
}

TEST_F(StartFailureTest, TheWebViewFailingIsShown) {
    struct Case {
        FakeFailure failure;
        std::wstring title;
    };
    const Case cases[] = {
        {testing::kRuntimeMissing, runtimeMissingTitle()},
        {testing::kControllerFails, startFailedTitle()},
    };
    writeSettings(kValidSettings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        std::filesystem::remove(dir_.path() / L"WebView2Loader.dll");
        addLoader(c.failure);
        Outcome outcome = start();
        ASSERT_TRUE(outcome.box) << outcome.log;
        EXPECT_EQ(outcome.box->title, c.title);
        EXPECT_EQ(outcome.exitCode, 1u);
        expectContains(outcome.log, "[!] No se pudo iniciar la ventana: ");
    }
}

}  // namespace
}  // namespace quintarel::gui::windows
