// The window shell on Linux: one GTK window holding one WebKitGTK web view.
//
// 1. GTK starts (no display: an error), and the web context is made: persistent storage, the app://
//    scheme with the page, and the bridge (a user script plus a script message handler).
// 2. The window opens, at once or, when automation is allowed, when a WebDriver session asks for its
//    web view. It loads app://localhost/, and the startup hook begins on a thread of its own.
// 3. Page calls arrive on the main thread as script messages and run on worker threads (CallDispatcher).
//    Results and events come back to the main thread through MainThread, and into the page through
//    PageChannel, which holds events until the page has loaded.
// 4. The user closing the window asks the page first while it wants that (WindowCalls); a stop signal
//    never asks. Closing the window ends the GTK loop. From then on nothing reaches the page; the calls still
//    running are told to give up what they wait for (beginShutdown), the startup hook and those calls
//    are waited for, and then the shutdown hook runs, once.
#include "gui/shell/page_assets.h"
#include "gui/shell/reload_budget.h"
#include "gui/shell/window_shell.h"

#include "common/logger.h"
#include "gui/platform/linux/app_scheme.h"
#include "gui/platform/linux/bridge_script.h"
#include "gui/shell/call_dispatcher.h"
#include "gui/shell/page_channel.h"
#include "gui/shell/window_calls.h"
#include "gui/platform/linux/dbus_notifier.h"
#include "gui/platform/linux/status_notifier_tray.h"
#include "gui/platform/linux/main_thread.h"
#include "gui/platform/linux/website_data.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace quintarel::gui {

namespace {

using nlohmann::json;

class WebKitWindow {
public:
    WebKitWindow(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page);
    ~WebKitWindow();

    WebKitWindow(const WebKitWindow&) = delete;
    WebKitWindow& operator=(const WebKitWindow&) = delete;

    // Runs until the window is closed, then waits for the hooks and calls and runs the shutdown hook.
    void run();

private:
    WebKitWebView* open();
    void styleWindow();
    void runScript(const std::string& script);
    void receive(WebKitJavascriptResult* message);
    void emit(const std::string& name, const json& data);
    void showPageLost();
    void closeNow();
    void leaveFromTray();

    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer);
    static void onViewClose(WebKitWebView*, gpointer self);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
    static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static void onViewDestroyed(GtkWidget*, gpointer self);
    static void onWindowDestroyed(GtkWidget*, gpointer self);
    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onStopSignal(gpointer self);
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer self);

    BoundObject& app_;
    const WindowOptions& options_;
    MainThread mainThread_;
    PageChannel channel_;
    CallDispatcher dispatcher_;
    DbusNotifier notifier_{"Quintarel"};
    StatusNotifierTray tray_{[this] { leaveFromTray(); }};
    WindowCalls windowCalls_{&notifier_, &tray_, [this] { closeNow(); }};
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool opened_ = false;
    std::vector<guint> signalSources_;
    // Three reloads a minute at most; past them the window says so instead of reloading.
    ReloadBudget reloads_{3, std::chrono::minutes(1)};
    guint pageLostSource_ = 0;
};

WebKitWindow::WebKitWindow(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page)
    : app_(app),
      options_(options),
      channel_({settleScript, emitScript}, [this](const std::string& script) { runScript(script); }),
      dispatcher_(app) {
    WebKitWebsiteDataManager* data = createWebsiteDataManager();
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    registerAppScheme(context_, page);

    content_ = webkit_user_content_manager_new();
    std::string bridge = bridgeScript(options.primaryServer, options.secondaryServer);
    // Only our own page gets the bridge.
    const gchar* const allowed[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    std::string signal = "script-message-received::" + std::string(kBridgeHandlerName);
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebKitWindow::onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, std::string(kBridgeHandlerName).c_str());

    settings_ = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings_, TRUE);
    webkit_settings_set_enable_developer_extras(settings_, FALSE);

    if (options.allowAutomation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(&WebKitWindow::onAutomationStarted), this);
    }
}

WebKitWindow::~WebKitWindow() {
    if (pageLostSource_ != 0) {
        g_source_remove(pageLostSource_);
    }
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);
    }
    g_object_unref(settings_);
    g_object_unref(content_);
    g_object_unref(context_);
}

void WebKitWindow::run() {
    // Logging out, Ctrl+C in a terminal or a service manager's stop end the program as closing the
    // window does, so the session is left and the tunnel taken down.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        signalSources_.push_back(g_unix_signal_add(signal, &WebKitWindow::onStopSignal, this));
    }
    if (!options_.allowAutomation) {
        open();
    }
    gtk_main();
    mainThread_.close();
    app_.beginShutdown();
    dispatcher_.close();
    if (opened_) {
        app_.shutdown();
    }
    // Only now: without a source GLib gives the signals back their default action, and a second
    // Ctrl+C or logout during the shutdown above would end the process with the tunnel still up.
    for (guint source : signalSources_) {
        g_source_remove(source);
    }
}

WebKitWebView* WebKitWindow::open() {
    opened_ = true;
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                                  //
                                         "web-context", context_,                              //
                                         "user-content-manager", content_,                     //
                                         "settings", settings_,                                //
                                         "is-controlled-by-automation",                        //
                                         static_cast<gboolean>(options_.allowAutomation),      //
                                         nullptr));
    GdkRGBA background{options_.red / 255.0, options_.green / 255.0, options_.blue / 255.0, options_.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::onLoadChanged), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitWindow::onContextMenu), this);
    g_signal_connect(view_, "close", G_CALLBACK(&WebKitWindow::onViewClose), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::onDecidePolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitWindow::onWebProcessTerminated), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(&WebKitWindow::onViewDestroyed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    styleWindow();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebKitWindow::onWindowDestroyed), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWindow::onDeleteEvent), this);

    webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    dispatcher_.startup([this](const std::string& name, const json& data) { emit(name, data); });
    return view_;
}

// The window shows the background colour too, wherever the web view does not cover it.
void WebKitWindow::styleWindow() {
    std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", options_.red,
                                  options_.green, options_.blue, options_.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
}

void WebKitWindow::runScript(const std::string& script) {
    if (view_ == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Any thread.
void WebKitWindow::emit(const std::string& name, const json& data) {
    mainThread_.post([this, name, data] { channel_.emit(name, data); });
}

void WebKitWindow::receive(WebKitJavascriptResult* message) {
    if (view_ == nullptr) {
        return;
    }
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr || !std::string_view(uri).starts_with(kPageUri)) {
        logf("[WARN] Llamada descartada: la página no es la de la aplicación");
        return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!jsc_value_is_string(value)) {
        logf("[WARN] Llamada descartada: el mensaje no es un texto");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    Result<CallMessage> call = parseCallMessage(text);
    g_free(text);
    if (!call) {
        logf("[WARN] Llamada descartada: {}", call.error());
        return;
    }
    std::uint64_t document = channel_.document();
    std::uint64_t id = call->id;
    if (call->method.empty()) {
        channel_.settle(document, id, fail("llamada no válida"));
        return;
    }
    if (isWindowMethod(call->method)) {
        channel_.settle(document, id, windowCalls_.call(call->method, call->args));
        return;
    }
    dispatcher_.dispatch(std::move(call->method), std::move(call->args), [this, document, id](Result<json> result) {
        mainThread_.post([this, document, id, result = std::move(result)] { channel_.settle(document, id, result); });
    });
}

void WebKitWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
    static_cast<WebKitWindow*>(self)->receive(message);
}

void WebKitWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        window.channel_.documentStarted();
        window.windowCalls_.documentStarted();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window.channel_.documentLoaded();
    }
}

// The page has no context menu.
gboolean WebKitWindow::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
}

// window.close() in the page, or a WebDriver session closing its window.
void WebKitWindow::onViewClose(WebKitWebView*, gpointer self) {
    static_cast<WebKitWindow*>(self)->closeNow();
}

void WebKitWindow::closeNow() {
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);
    }
}

// The page asks before leaving, as for its own "Desconectar": the window comes to the front for that.
void WebKitWindow::leaveFromTray() {
    if (window_ == nullptr || view_ == nullptr) {
        return;
    }
    gtk_window_present(GTK_WINDOW(window_));
    channel_.emit(std::string(kTrayLeaveEvent), nlohmann::json::object());
}

// The window manager's close (the title bar's button, Alt+F4): TRUE keeps the window while the page asks.
gboolean WebKitWindow::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    bool closes = window.view_ == nullptr || window.windowCalls_.allowClose([&window] {
        window.channel_.emit(std::string(kCloseRequestedEvent), nlohmann::json::object());
    });
    return closes ? FALSE : TRUE;
}

// The window shows its own page and nothing else: a link or file dropped on it, a link the page
// follows, or window.open would put a page there without the bridge but with the window's settings.
gboolean WebKitWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && std::string_view(uri).starts_with(kPageUri)) {
            return FALSE;
        }
        logf("[WARN] Navegación rechazada: la ventana solo muestra la página de la aplicación");
    } else {
        logf("[WARN] Ventana nueva rechazada");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A web process that crashed (or was ended for its memory) leaves the view blank: the page is loaded
// anew, and it restores the session's view from ObtenerEstadoSesion. A page that keeps crashing is
// not reloaded past its budget: the window then says so.
void WebKitWindow::onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window.window_ == nullptr) {
        return;
    }
    const char* cause = reason == WEBKIT_WEB_PROCESS_CRASHED ? "fallo" : "memoria agotada";
    if (window.reloads_.allow(ReloadBudget::Clock::now())) {
        logf("[WARN] El proceso de la página terminó ({}); recargando la página", cause);
        webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
        return;
    }
    logf("[ERROR] El proceso de la página terminó ({}) demasiadas veces seguidas; no se recarga más", cause);
    // After this signal's emission: the view is not destroyed inside its own handler.
    if (window.pageLostSource_ == 0) {
        window.pageLostSource_ = g_idle_add(
            [](gpointer data) -> gboolean {
                auto& shown = *static_cast<WebKitWindow*>(data);
                shown.pageLostSource_ = 0;
                shown.showPageLost();
                return G_SOURCE_REMOVE;
            },
            &window);
    }
}

// In place of the page, a plain GTK text: it needs no web process. The session goes on behind it
// and ends as usual when the window is closed.
void WebKitWindow::showPageLost() {
    if (window_ == nullptr || view_ == nullptr) {
        return;
    }
    gtk_widget_destroy(GTK_WIDGET(view_));
    GtkWidget* label = gtk_label_new(
        "La ventana de Quintarel ha fallado varias veces seguidas y no puede mostrarse.\n"
        "Cierra la ventana para salir de la sala y vuelve a abrir el programa.");
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_container_add(GTK_CONTAINER(window_), label);
    gtk_widget_show(label);
}

void WebKitWindow::onViewDestroyed(GtkWidget*, gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    window.channel_.detach();
    window.view_ = nullptr;
}

void WebKitWindow::onWindowDestroyed(GtkWidget*, gpointer self) {
    static_cast<WebKitWindow*>(self)->window_ = nullptr;
    gtk_main_quit();
}

gboolean WebKitWindow::onStopSignal(gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    logf("[INFO] Señal de cierre recibida: cerrando la ventana");
    if (window.window_ != nullptr) {
        gtk_widget_destroy(window.window_);
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
}

void WebKitWindow::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, g_get_prgname());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&WebKitWindow::onCreateWebView), self);
}

// The one window is opened for the first browsing context that the session asks for; later requests
// get the same view.
WebKitWebView* WebKitWindow::onCreateWebView(WebKitAutomationSession*, gpointer self) {
    auto& window = *static_cast<WebKitWindow*>(self);
    if (window.opened_) {
        return window.view_;
    }
    return window.open();
}

std::string displayError() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return "no se pudo abrir la pantalla (DISPLAY no está definido)";
    }
    return fmt::format("no se pudo abrir la pantalla \"{}\"", display);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, GTK and WebKit keep caches for the life of the process and never free them; without this,
// LeakSanitizer reports them at every exit of a program with a window and hides leaks of our own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n";
}
#endif

Status runWindowShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail(displayError());
    }
    // GTK has taken the user's locale; numbers keep the C form, so that formatting and parsing in the
    // rest of the program (decimal points) do not change with the language of the desktop.
    std::setlocale(LC_NUMERIC, "C");
    WebKitWindow window(app, options, page);
    window.run();
    return {};
}

Status runWindowShell(BoundObject& app, const WindowOptions& options) {
    return runWindowShell(app, options, builtInPage());
}

}  // namespace quintarel::gui
