// The real window under Xvfb, driven through WebKitWebDriver: window_test_app is the shell around a fake
// bound object (echoing calls, failing on "fallar", emitting events) with a test page of its own.
#include "tests/window/driven_window.h"
#include "tests/window/window_manager_close.h"

#include <signal.h>

#include <functional>
#include <sstream>

namespace quintarel::gui::testing {
namespace {

using nlohmann::json;

class TestAppWindowTest : public DrivenWindowTest {
protected:
    // Starts window_test_app; its page has loaded when this returns.
    std::unique_ptr<WebDriverSession> open(std::vector<std::string> extraArgs = {}) {
        std::vector<std::string> args = {"--allow-automation", "--marcador", marker()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return openProgram(WINDOW_TEST_APP, args,
                           "return document.readyState === 'complete' && Array.isArray(window.eventos)");
    }

    std::string marker() const { return (dir_.path() / "hooks").string(); }

    // The program of this test: the one started with its marker file.
    std::optional<pid_t> programPid() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string cmdline = readFile((entry.path() / "cmdline").string());
            if (cmdline.find(std::string("--marcador") + '\0' + marker() + '\0') != std::string::npos) {
                return static_cast<pid_t>(std::stoi(name));
            }
        }
        return std::nullopt;
    }

    // The web processes that WebKit started for the program.
    std::vector<pid_t> webProcessesOf(pid_t program) const {
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::string stat = readFile((entry.path() / "stat").string());
            auto close = stat.rfind(')');
            if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) {
                continue;
            }
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == program) {
                found.push_back(static_cast<pid_t>(std::stoi(name)));
            }
        }
        return found;
    }

    std::string driverLog() const { return readFile(artifact(testName() + ".log")); }

    // Waits (bounded) until `condition` holds.
    static bool eventually(const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

TEST_F(TestAppWindowTest, ServesThePageBuiltIntoTheProgram) {
    auto session = open();
    ASSERT_TRUE(session);

    Result<json> page = session->execute(
        "return [location.href, document.title, getComputedStyle(document.body).backgroundColor]");
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(*page, json::array({"app://localhost/", "Página de prueba", "rgb(11, 12, 16)"}));

    // Each file with its type; anything else is 404.
    Result<json> fetched = session->executeAsync(
        "const get = (path) => fetch(path).then((r) => [path, r.status, r.headers.get('Content-Type')]);"
        "Promise.all(['index.html', 'style.css', 'app.js', 'nada', 'frontend/app.js'].map(get)).then(done, (e) => "
        "done(String(e)));");
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(*fetched, json::parse(R"([
        ["index.html", 200, "text/html; charset=utf-8"],
        ["style.css", 200, "text/css; charset=utf-8"],
        ["app.js", 200, "text/javascript; charset=utf-8"],
        ["nada", 404, "text/plain; charset=utf-8"],
        ["frontend/app.js", 404, "text/plain; charset=utf-8"]])"));

    keepScreenshot(*session, "window-test-page.png");
}

TEST_F(TestAppWindowTest, PageMayWriteToTheClipboard) {
    auto session = open();
    ASSERT_TRUE(session);

    Result<json> copied = session->executeAsync(
        "const area = document.createElement('textarea');"
        "area.value = 'AB12'; document.body.appendChild(area); area.select();"
        "const byCommand = document.execCommand('copy');"
        "navigator.clipboard.writeText('AB12').then(() => done([byCommand, 'escrito']), (e) => done([byCommand, String(e)]));");
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(*copied, json::array({true, "escrito"}));
}

TEST_F(TestAppWindowTest, CallsReachTheBoundObjectAndSettleTheirPromises) {
    auto session = open();
    ASSERT_TRUE(session);

    Result<json> methods = session->execute("return Object.keys(window.App).sort()");
    ASSERT_TRUE(methods.has_value()) << methods.error();
    EXPECT_EQ(*methods, json::parse(R"(["CambiarServidor", "CerrarVentana", "CrearMundo", "Desconectar",
                                        "ExpulsarCliente", "MostrarBandeja", "Notificar", "ObtenerEstadoSesion",
                                        "ObtenerInfo", "PreguntarAlCerrar", "UnirseAMundo"])"));

    Result<json> results = session->executeAsync(
        "const settled = (p) => p.then((v) => ({ resuelta: v }), (e) => ({ rechazada: e.message }));"
        "Promise.all([settled(App.CrearMundo('Ana')), settled(App.UnirseAMundo('AB12', 'Ana')),"
        "             settled(App.ExpulsarCliente('fallar')), settled(App.ObtenerInfo())]).then(done);");
    ASSERT_TRUE(results.has_value()) << results.error();
    EXPECT_EQ(*results, json::parse(R"([
        {"resuelta": {"metodo": "CrearMundo", "args": ["Ana"]}},
        {"resuelta": {"metodo": "UnirseAMundo", "args": ["AB12", "Ana"]}},
        {"rechazada": "fallo de prueba"},
        {"resuelta": {"metodo": "ObtenerInfo", "args": []}}])"));
}

TEST_F(TestAppWindowTest, EventsReachThePageAlsoWhenEmittedBeforeItLoaded) {
    auto session = open();
    ASSERT_TRUE(session);

    // Emitted by the startup hook while the page was still loading.
    Result<json> early = session->waitFor("return window.eventos.length >= 2 && window.eventos", kSettleSeconds);
    ASSERT_TRUE(early.has_value()) << early.error();
    EXPECT_EQ(*early, json::parse(R"([
        {"nombre": "prueba:inicio", "datos": {"orden": 1}},
        {"nombre": "prueba:inicio", "datos": {"orden": 2}}])"));

    // Emitted from a call's worker thread.
    ASSERT_TRUE(session->executeAsync("App.Desconectar().then(done, done);").has_value());
    Result<json> later = session->waitFor("return window.eventos.length >= 3 && window.eventos[2]", kSettleSeconds);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, json::parse(R"({"nombre": "prueba:evento", "datos": {"desde": "Desconectar"}})"));
}

TEST_F(TestAppWindowTest, ServerSettingsReachThePageUnchanged) {
    std::string awkward = "203.0.113.7:8000\"</script>\u2028'\\";
    auto session = open({"--primario", "es.ejemplo.test", "--secundario", awkward});
    ASSERT_TRUE(session);

    Result<json> servers = session->execute("return window.QUINTAREL_SERVERS");
    ASSERT_TRUE(servers.has_value()) << servers.error();
    EXPECT_EQ(*servers, (json{{"es", "es.ejemplo.test"}, {"us", awkward}}));
}

TEST_F(TestAppWindowTest, LocalStorageLastsBetweenRunsAndEachHookRunsOnce) {
    {
        auto session = open();
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->execute("localStorage.setItem('quintarel_nombre', 'Ana'); return true").has_value());
        Status closed = session->closeWindow();
        ASSERT_TRUE(closed.has_value()) << closed.error();

        // Closing the window ends the program on its own, after its shutdown hook.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
        while (readFile(marker()) != "startup\nshutdown\n" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(readFile(marker()), "startup\nshutdown\n");
    }
    auto session = open();
    ASSERT_TRUE(session);
    Result<json> stored = session->execute("return localStorage.getItem('quintarel_nombre')");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, "Ana");
}

// A dropped link or file, a followed link or window.open would show a page without the bridge; the
// window keeps its own page.
TEST_F(TestAppWindowTest, ShowsOnlyItsOwnPage) {
    auto session = open();
    ASSERT_TRUE(session);

    Result<json> opened = session->execute("window.__marca = 7; return window.open('https://example.com/') === null");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, true);

    // From a task of the page's own: a navigation that a WebDriver script starts itself never gets that far.
    ASSERT_TRUE(
        session->execute("setTimeout(() => { location.href = 'https://example.com/'; }, 0); return true").has_value());
    ASSERT_TRUE(eventually([&] { return driverLog().find("Navegación rechazada") != std::string::npos; }))
        << driverLog();
    Result<json> still = session->execute("return [location.href, window.__marca]");
    ASSERT_TRUE(still.has_value()) << still.error();
    EXPECT_EQ(*still, json::array({"app://localhost/", 7}));
}

// Logging out or Ctrl+C ends the program as closing the window does: its shutdown hook runs.
TEST_F(TestAppWindowTest, AStopSignalEndsTheProgramThroughItsShutdownHook) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(marker());
        auto session = open();
        ASSERT_TRUE(session);
        std::optional<pid_t> program = programPid();
        ASSERT_TRUE(program.has_value());
        ASSERT_EQ(::kill(*program, signal), 0);
        EXPECT_TRUE(eventually([&] { return readFile(marker()) == "startup\nshutdown\n"; })) << readFile(marker());
        EXPECT_TRUE(eventually([&] { return ::kill(*program, 0) != 0; })) << "the program has ended";
    }
}

// A web process that dies leaves no blank window: the page is loaded again, with its bridge, and its
// start-up call reaches the bound object once more.
TEST_F(TestAppWindowTest, ADeadWebProcessGetsThePageBack) {
    const std::string calls = (dir_.path() / "llamadas").string();
    auto session = open({"--llamadas", calls});
    ASSERT_TRUE(session);
    ASSERT_TRUE(eventually([&] { return readFile(calls) == "ObtenerEstadoSesion\n"; })) << readFile(calls);
    std::optional<pid_t> program = programPid();
    ASSERT_TRUE(program.has_value());
    std::vector<pid_t> web = webProcessesOf(*program);
    ASSERT_FALSE(web.empty());
    for (pid_t process : web) {
        ::kill(process, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return driverLog().find("recargando la página") != std::string::npos; }))
        << driverLog();
    EXPECT_TRUE(eventually([&] { return readFile(calls) == "ObtenerEstadoSesion\nObtenerEstadoSesion\n"; }))
        << readFile(calls);
}

// A page whose web process dies at every load would be reloaded for ever: after three reloads
// within a minute the window stops and says so instead.
TEST_F(TestAppWindowTest, AWebProcessThatKeepsDyingIsReloadedThreeTimesOnly) {
    const std::string calls = (dir_.path() / "llamadas").string();
    auto session = open({"--llamadas", calls});
    ASSERT_TRUE(session);
    std::string expected = "ObtenerEstadoSesion\n";
    ASSERT_TRUE(eventually([&] { return readFile(calls) == expected; })) << readFile(calls);
    std::optional<pid_t> program = programPid();
    ASSERT_TRUE(program.has_value());
    for (int crash = 1; crash <= 4; ++crash) {
        SCOPED_TRACE(crash);
        std::vector<pid_t> web;
        ASSERT_TRUE(eventually([&] { return !(web = webProcessesOf(*program)).empty(); }));
        for (pid_t process : web) {
            ::kill(process, SIGKILL);
        }
        if (crash <= 3) {
            expected += "ObtenerEstadoSesion\n";
            ASSERT_TRUE(eventually([&] { return readFile(calls) == expected; })) << readFile(calls);
        }
    }
    EXPECT_TRUE(eventually([&] { return driverLog().find("demasiadas veces seguidas") != std::string::npos; }))
        << driverLog();
    EXPECT_EQ(readFile(calls), expected) << "no fourth reload";
}

// The window's own calls never reach the bound object; CerrarVentana closes the window even while
// closing asks first, and the program ends through its shutdown hook.
TEST_F(TestAppWindowTest, ThePageMayCloseTheWindowItAskedToKeep) {
    const std::string calls = (dir_.path() / "llamadas").string();
    auto session = open({"--llamadas", calls});
    ASSERT_TRUE(session);
    std::optional<pid_t> program = programPid();
    ASSERT_TRUE(program.has_value());
    Result<json> asked = session->executeAsync(
        "App.PreguntarAlCerrar(true).then((r) => App.PreguntarAlCerrar('sí').then(() => done([r, 'aceptado']),"
        " (e) => done([r, e.message])));");
    ASSERT_TRUE(asked.has_value()) << asked.error();
    EXPECT_EQ(*asked, json::parse(R"([{"ok": true}, "PreguntarAlCerrar espera un booleano"])"));
    (void)session->execute("App.CerrarVentana(); return true");
    EXPECT_TRUE(eventually([&] { return readFile(marker()) == "startup\nshutdown\n"; })) << readFile(marker());
    EXPECT_TRUE(eventually([&] { return ::kill(*program, 0) != 0; })) << "the program has ended";
    EXPECT_EQ(readFile(calls), "ObtenerEstadoSesion\n");
}

// The window manager's close asks the page while it wants that; the page may keep the window, and a
// second close while the page has not answered goes ahead.
TEST_F(TestAppWindowTest, TheWindowManagersCloseAsksThePageFirstWhileItWantsThat) {
    auto session = open();
    ASSERT_TRUE(session);
    std::optional<pid_t> program = programPid();
    ASSERT_TRUE(program.has_value());
    Result<json> asked = session->executeAsync("App.PreguntarAlCerrar(true).then(done);");
    ASSERT_TRUE(asked.has_value()) << asked.error();
    ASSERT_TRUE(requestWindowClose(*display_->name(), "Prueba de ventana"));
    Result<json> question =
        session->waitFor("return window.eventos.filter((e) => e.nombre === 'ventana:cerrar').length === 1",
                         kSettleSeconds);
    ASSERT_TRUE(question.has_value()) << question.error();
    EXPECT_EQ(::kill(*program, 0), 0) << "the window stays while the page asks";
    EXPECT_EQ(readFile(marker()), "startup\n");

    ASSERT_TRUE(requestWindowClose(*display_->name(), "Prueba de ventana"));
    EXPECT_TRUE(eventually([&] { return readFile(marker()) == "startup\nshutdown\n"; })) << readFile(marker());
    EXPECT_TRUE(eventually([&] { return ::kill(*program, 0) != 0; })) << "the program has ended";
}

// A session bus of the test's own with a notification service and a tray watcher that record what they
// are asked to show (fake_desktop).
class DesktopWindowTest : public TestAppWindowTest {
protected:
    std::map<std::string, std::string> extraEnvironment() override {
        std::optional<std::string> daemon = findProgram("dbus-daemon");
        if (!daemon) {
            return {};
        }
        std::string socket = (dir_.path() / "bus").string();
        std::string address = "unix:path=" + socket;
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{*daemon, "--session", "--nofork", "--nopidfile",
                                                                       "--address=" + address},
                                              std::map<std::string, std::string>{}, std::vector<int>{},
                                              artifact(testName() + ".bus.log"));
        if (!eventually([&] { return std::filesystem::exists(socket); })) {
            return {};
        }
        std::string ready = (dir_.path() / "servicio-listo").string();
        service_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{FAKE_DESKTOP, record(), ready},
                                           std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}},
                                           std::vector<int>{}, artifact(testName() + ".desktop.log"));
        if (!eventually([&] { return std::filesystem::exists(ready); })) {
            return {};
        }
        address_ = address;
        return {{"DBUS_SESSION_BUS_ADDRESS", address}};
    }

    std::string record() const { return (dir_.path() / "notificaciones").string(); }

    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> service_;
    std::string address_;
};

TEST_F(DesktopWindowTest, NotificationsReachTheDesktopsServiceAsPlainText) {
    ASSERT_FALSE(address_.empty()) << "no session bus with the notification service (package dbus-daemon)";
    auto session = open();
    ASSERT_TRUE(session);
    Result<json> sent = session->executeAsync(
        "App.Notificar('Quintarel', 'Caro <b>& \"co\"</b> O\\'Brien se ha unido a la sala AB12.').then((a) =>"
        " App.Notificar('Quintarel', 'Caro ha salido de la sala AB12.').then((b) => done([a, b])), (e) =>"
        " done(e.message));");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(*sent, json::parse(R"([{"ok": true}, {"ok": true}])"));
    std::string expected =
        R"({"app":"Quintarel","texto":"Caro &lt;b&gt;&amp; \"co\"&lt;/b&gt; O'Brien se ha unido a la sala AB12.","titulo":"Quintarel"})"
        "\n"
        R"({"app":"Quintarel","texto":"Caro ha salido de la sala AB12.","titulo":"Quintarel"})"
        "\n";
    EXPECT_TRUE(eventually([&] { return readFile(record()) == expected; })) << readFile(record());
}

// The icon shows the room's code, and its "Desconectar" reaches the page as an event.
TEST_F(DesktopWindowTest, TheTrayIconShowsTheRoomAndItsDesconectarReachesThePage) {
    ASSERT_FALSE(address_.empty()) << "no session bus with the tray watcher (package dbus-daemon)";
    auto session = open();
    ASSERT_TRUE(session);
    Result<json> shown = session->executeAsync("App.MostrarBandeja('AB12').then(done, (e) => done(e.message));");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(*shown, json({{"ok", true}}));
    std::string expected = R"({"menu":["Sala AB12","Desconectar"],"tip":"Sala AB12"})"
                           "\n";
    EXPECT_TRUE(eventually([&] { return readFile(record()) == expected; })) << readFile(record());
    Result<json> events =
        session->waitFor("return window.eventos.filter((e) => e.nombre === 'bandeja:desconectar').length === 1",
                         kSettleSeconds);
    EXPECT_TRUE(events.has_value()) << events.error();
}

TEST(WindowWithoutDisplayTest, FailsWithAClearError) {
    TempDir dir;
    std::string log = (dir.path() / "log").string();
    ChildProcess app({WINDOW_TEST_APP}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}, log);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(kSettleSeconds), 1);
    EXPECT_NE(readFile(log).find("no se pudo abrir la pantalla (DISPLAY no está definido)"), std::string::npos)
        << readFile(log);
}

}  // namespace
}  // namespace quintarel::gui::testing
