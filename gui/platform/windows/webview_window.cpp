// The window shell on Windows: one Win32 window holding one WebView2 web view.
//
// 1. WebView2Loader.dll is loaded from beside the executable when it is there, else the installed
//    runtime is found as that loader finds it; then an environment (the runtime and the profile folder)
//    and a controller for the window are created, each reported later on the window's thread. With an
//    unusable loader, without the runtime or when the web view fails to start, the user is told what to
//    do in a message box, and the shell returns an error.
// 2. The web view gets the bridge script, hands over every request to the page's origin (answered from
//    the page built into the program) and refuses every other navigation (of the page and of its
//    frames) and new windows. It loads the page, and the startup hook begins on a thread of its own.
// 3. Page calls arrive as web messages and run on worker threads (CallDispatcher). Results and events
//    come back to the window's thread through UiQueue, and into the page as web messages through
//    PageChannel, which holds events until the page has loaded.
// 4. Closing the window hides it, lets go of the web view and ends the message loop. From then on
//    nothing reaches the page; the calls still running are told to give up what they wait for
//    (beginShutdown), the startup hook and those calls are waited for, and then the shutdown hook runs,
//    once. Only then is the window destroyed: until then a console stop still finds it and waits.
#include "gui/platform/windows/webview_shell.h"

#include "common/logger.h"
#include "common/platform/executable_path.h"
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/com_ptr.h"
#include "gui/platform/windows/console_stop.h"
#include "gui/platform/windows/dpi.h"
#include "gui/platform/windows/page_resources.h"
#include "gui/platform/windows/start_failure.h"
#include "gui/platform/windows/notification_area_icon.h"
#include "gui/platform/windows/ui_queue.h"
#include "gui/platform/windows/web_bridge.h"
#include "gui/platform/windows/webview2_loader.h"
#include "gui/shell/call_dispatcher.h"
#include "gui/shell/call_message.h"
#include "gui/shell/page_channel.h"
#include "gui/shell/reload_budget.h"
#include "gui/shell/window_calls.h"

#include <fmt/format.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <optional>
#include <string>
#include <utility>

namespace quintarel::gui::windows {

namespace {

using nlohmann::json;
using namespace webview2;
using quintarel::windows::narrow;
using quintarel::windows::widen;

std::string hresultText(HRESULT result) {
    return fmt::format("0x{:08X}", static_cast<unsigned long>(result));
}

// The loader reports a missing runtime as a file that was not found.
bool isRuntimeMissing(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

class WebViewWindow;

// A handler for one of the web view's events that calls `member` with the event's arguments.
template <typename Interface, typename Args>
ComPtr<Interface> eventHandler(WebViewWindow* window, HRESULT (WebViewWindow::*member)(Args*)) {
    return Handler<Interface, ICoreWebView2*, Args*>::make(
        [window, member](ICoreWebView2*, Args* args) { return (window->*member)(args); });
}

class WebViewWindow {
public:
    WebViewWindow(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page,
                  const WebViewSetup& setup, const WebView2Loader& loader);
    ~WebViewWindow();

    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Runs until the window is closed, then waits for the hooks and calls and runs the shutdown hook.
    Status run();

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    Status open();
    HRESULT onEnvironment(HRESULT result, ICoreWebView2Environment* environment);
    void createController();
    HRESULT onController(HRESULT result, ICoreWebView2Controller* controller);
    Status attachWebView();
    void failStart(HRESULT result, std::string_view step);
    void failStart(std::string error);
    void resizeWebView();
    void focusWebView();
    void closeWindow();
    void leaveFromTray();
    void releaseWebView();
    void finish();

    HRESULT onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT onFrameNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    HRESULT onContentLoading(ICoreWebView2ContentLoadingEventArgs* args);
    HRESULT onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args);
    HRESULT onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
    HRESULT onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
    HRESULT onWebResource(ICoreWebView2WebResourceRequestedEventArgs* args);
    HRESULT onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args);
    void post(const std::string& message);
    void emit(const std::string& name, const json& data);
    void showPageLost(const wchar_t* text);

    BoundObject& app_;
    const WindowOptions& options_;
    std::span<const PageFile> page_;
    const WebViewSetup& setup_;
    const WebView2Loader& loader_;
    UiQueue ui_;
    PageChannel channel_;
    CallDispatcher dispatcher_;
    NotificationAreaIcon icon_{[this] { leaveFromTray(); }};
    WindowCalls windowCalls_{&icon_, &icon_, [this] { closeWindow(); }};
    HBRUSH background_ = nullptr;
    HWND window_ = nullptr;
    ComPtr<ICoreWebView2Environment> environment_;
    ComPtr<ICoreWebView2Controller> controller_;
    ComPtr<ICoreWebView2> webView_;
    bool started_ = false;
    bool closing_ = false;
    bool finished_ = false;
    // The text painted in place of a page that cannot be shown any more.
    const wchar_t* pageLost_ = nullptr;
    // The navigation that loads our page: only its success counts as the page loaded.
    std::optional<UINT64> pageNavigation_;
    std::optional<std::string> startError_;
    struct Notice {
        std::wstring title;
        std::wstring text;
    };
    // Shown once the loop has ended: a message box inside the loop would end with the loop's quit.
    std::optional<Notice> notice_;
    // Three reloads a minute at most; past them the window says so instead of reloading.
    ReloadBudget reloads_{3, std::chrono::minutes(1)};
};

WebViewWindow::WebViewWindow(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page,
                             const WebViewSetup& setup, const WebView2Loader& loader)
    : app_(app),
      options_(options),
      page_(page),
      setup_(setup),
      loader_(loader),
      channel_({settleMessage, eventMessage}, [this](const std::string& message) { post(message); }),
      dispatcher_(app),
      background_(::CreateSolidBrush(RGB(options.red, options.green, options.blue))) {}

WebViewWindow::~WebViewWindow() {
    if (window_ != nullptr) {
        ::DestroyWindow(window_);
    }
    ::DeleteObject(background_);
}

Status WebViewWindow::open() {
    // The environment first: a machine without the runtime is told so without a window flashing by.
    auto handler =
        Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>::make(
            [this](HRESULT result, ICoreWebView2Environment* created) { return onEnvironment(result, created); });
    std::wstring userData = setup_.userDataFolder.wstring();
    HRESULT result = loader_.createEnvironment(nullptr, userData.c_str(), nullptr, handler.get());
    if (FAILED(result)) {
        failStart(result, "crear el entorno de WebView2");
    }
    if (startError_) {
        return fail(*startError_);
    }

    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &WebViewWindow::windowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorA(nullptr, IDC_ARROW);
    // The program's icon, when its resources have one.
    windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.lpszClassName = kWindowClass;
    // A second shell in one process (the tests) finds the class registered already.
    if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        failStart(fmt::format("no se pudo registrar la clase de ventana: {}",
                              quintarel::windows::errorText(::GetLastError())));
        return fail(*startError_);
    }
    std::wstring title = widen(options_.title);
    window_ = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                options_.width, options_.height, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
        failStart(fmt::format("no se pudo crear la ventana: {}", quintarel::windows::errorText(::GetLastError())));
        return fail(*startError_);
    }
    // The options give the page's size, as on Linux: the frame comes on top, at the monitor's scale.
    SIZE size = windowSizeForClient(window_, options_.width, options_.height);
    ::SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ui_.attach(window_);
    icon_.attach(window_);
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
    // The runtime reports the environment from the message loop; one that came sooner waited for the
    // window.
    if (environment_) {
        createController();
    }
    return {};
}

Status WebViewWindow::run() {
    Status opened = open();
    if (opened) {
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        finish();
    }
    if (window_ != nullptr) {
        ::DestroyWindow(window_);
    }
    if (notice_) {
        setup_.showError(notice_->title, notice_->text);
    }
    if (!opened) {
        return opened;
    }
    if (startError_) {
        return fail(*startError_);
    }
    return {};
}

// The user closing the window, a console stop or a failed start: the window goes out of sight and the
// loop ends, but the window stays until the session has been left (see run).
void WebViewWindow::closeWindow() {
    if (closing_) {
        return;
    }
    closing_ = true;
    ::ShowWindow(window_, SW_HIDE);
    releaseWebView();
    ::PostQuitMessage(0);
}

// The page asks before leaving, as for its own "Desconectar": the window comes to the front for that.
void WebViewWindow::leaveFromTray() {
    if (closing_ || !webView_) {
        return;
    }
    ::ShowWindow(window_, SW_RESTORE);
    ::SetForegroundWindow(window_);
    channel_.emit(kTrayLeaveEvent, json::object());
}

// From now on nothing reaches the page.
void WebViewWindow::releaseWebView() {
    ui_.close();
    channel_.detach();
    if (controller_) {
        controller_->Close();
    }
    webView_.reset();
    controller_.reset();
    environment_.reset();
}

// Once, when the loop has ended or the session of the user is ending.
void WebViewWindow::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    ui_.close();
    channel_.detach();
    app_.beginShutdown();
    dispatcher_.close();
    if (started_) {
        app_.shutdown();
    }
}

void WebViewWindow::failStart(HRESULT result, std::string_view step) {
    if (isRuntimeMissing(result)) {
        startError_ = "el runtime de Microsoft Edge WebView2 no está instalado";
        notice_ = Notice{runtimeMissingTitle(), runtimeMissingText()};
        if (window_ != nullptr) {
            closeWindow();
        }
        return;
    }
    failStart(fmt::format("no se pudo {} ({})", step, hresultText(result)));
}

// Only the first failure is told: the others follow from it.
void WebViewWindow::failStart(std::string error) {
    if (!startError_) {
        notice_ = Notice{startFailedTitle(), startFailedText(widen(error))};
        startError_ = std::move(error);
    }
    if (window_ != nullptr) {
        closeWindow();
    }
}

HRESULT WebViewWindow::onEnvironment(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        failStart(FAILED(result) ? result : E_POINTER, "crear el entorno de WebView2");
        return S_OK;
    }
    environment_ = ComPtr<ICoreWebView2Environment>::borrow(environment);
    if (window_ != nullptr) {
        createController();
    }
    return S_OK;
}

void WebViewWindow::createController() {
    auto handler =
        Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>::make(
            [this](HRESULT done, ICoreWebView2Controller* controller) { return onController(done, controller); });
    HRESULT created = environment_->CreateCoreWebView2Controller(window_, handler.get());
    if (FAILED(created)) {
        failStart(created, "crear la vista web");
    }
}

HRESULT WebViewWindow::onController(HRESULT result, ICoreWebView2Controller* controller) {
    if (window_ == nullptr || closing_) {
        if (controller != nullptr) {
            controller->Close();
        }
        return S_OK;
    }
    if (FAILED(result) || controller == nullptr) {
        failStart(FAILED(result) ? result : E_POINTER, "crear la vista web");
        return S_OK;
    }
    controller_ = ComPtr<ICoreWebView2Controller>::borrow(controller);
    if (Status attached = attachWebView(); !attached) {
        failStart(attached.error());
        return S_OK;
    }
    started_ = true;
    dispatcher_.startup([this](const std::string& name, const json& data) { emit(name, data); });
    return S_OK;
}

Status WebViewWindow::attachWebView() {
    if (FAILED(controller_->get_CoreWebView2(webView_.put())) || !webView_) {
        return fail("la vista web no está disponible");
    }
    // WebView2 takes only an opaque or a fully transparent background: a translucent one becomes
    // transparent over the window, which is painted in the same colour.
    if (auto controller2 = controller_.query<ICoreWebView2Controller2>()) {
        Color color{static_cast<BYTE>(options_.alpha >= 255 ? 255 : 0), static_cast<BYTE>(options_.red),
                    static_cast<BYTE>(options_.green), static_cast<BYTE>(options_.blue)};
        controller2->put_DefaultBackgroundColor(color);
    }
    resizeWebView();
    controller_->put_IsVisible(TRUE);
    focusWebView();

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webView_->get_Settings(settings.put())) && settings) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(FALSE);
        // Reload, find, print, zoom and the like: the browser's keys, not the program's. Runtimes
        // before 1.0.864 lack the setting and keep them.
        if (auto settings3 = settings.query<ICoreWebView2Settings3>()) {
            settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
    }

    EventToken token{};
    webView_->add_NavigationStarting(
        eventHandler<ICoreWebView2NavigationStartingEventHandler>(this, &WebViewWindow::onNavigationStarting).get(),
        &token);
    webView_->add_FrameNavigationStarting(
        eventHandler<ICoreWebView2NavigationStartingEventHandler>(this, &WebViewWindow::onFrameNavigationStarting)
            .get(),
        &token);
    webView_->add_ContentLoading(
        eventHandler<ICoreWebView2ContentLoadingEventHandler>(this, &WebViewWindow::onContentLoading).get(), &token);
    webView_->add_NavigationCompleted(
        eventHandler<ICoreWebView2NavigationCompletedEventHandler>(this, &WebViewWindow::onNavigationCompleted).get(),
        &token);
    webView_->add_NewWindowRequested(
        eventHandler<ICoreWebView2NewWindowRequestedEventHandler>(this, &WebViewWindow::onNewWindowRequested).get(),
        &token);
    webView_->add_WebMessageReceived(
        eventHandler<ICoreWebView2WebMessageReceivedEventHandler>(this, &WebViewWindow::onWebMessage).get(), &token);
    webView_->add_WebResourceRequested(
        eventHandler<ICoreWebView2WebResourceRequestedEventHandler>(this, &WebViewWindow::onWebResource).get(), &token);
    webView_->add_ProcessFailed(
        eventHandler<ICoreWebView2ProcessFailedEventHandler>(this, &WebViewWindow::onProcessFailed).get(), &token);
    if (FAILED(webView_->AddWebResourceRequestedFilter(std::wstring(kPageFilter).c_str(), kWebResourceContextAll))) {
        return fail("la vista web no acepta servir la página");
    }
    // The page loads only once the bridge is in place for it.
    std::wstring bridge = widen(bridgeScript(options_.primaryServer, options_.secondaryServer));
    HRESULT added = webView_->AddScriptToExecuteOnDocumentCreated(
        bridge.c_str(), Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                                LPCWSTR>::make([this](HRESULT result, LPCWSTR) {
                            if (FAILED(result)) {
                                logf("[ERROR] La vista web no aceptó el puente con la aplicación ({})",
                                     hresultText(result));
                                failStart(result, "instalar el puente con la aplicación en la vista web");
                                return S_OK;
                            }
                            if (webView_) {
                                webView_->Navigate(std::wstring(kPageOrigin).c_str());
                            }
                            return S_OK;
                        }).get());
    if (FAILED(added)) {
        return fail(fmt::format("la vista web no aceptó el puente con la aplicación ({})", hresultText(added)));
    }
    return {};
}

void WebViewWindow::resizeWebView() {
    if (!controller_) {
        return;
    }
    RECT bounds{};
    ::GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
}

void WebViewWindow::focusWebView() {
    if (controller_) {
        controller_->MoveFocus(kMoveFocusProgrammatic);
    }
}

// The window shows its own page and nothing else: a link the page follows, a file dropped on it or a
// redirect would put a page there that the bridge script also runs in. Nothing but the origin is
// checked here: the old document stays, and its calls are answered, until the new one's content loads.
bool refuseForeignNavigation(ICoreWebView2NavigationStartingEventArgs* args, std::string_view what) {
    LPWSTR raw = nullptr;
    args->get_Uri(&raw);
    if (isPageUri(takeString(raw))) {
        return false;
    }
    logf("[WARN] Navegación {} rechazada: la ventana solo muestra la página de la aplicación", what);
    args->put_Cancel(TRUE);
    return true;
}

HRESULT WebViewWindow::onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (!refuseForeignNavigation(args, "de la página")) {
        UINT64 id = 0;
        if (SUCCEEDED(args->get_NavigationId(&id))) {
            pageNavigation_ = id;
        }
    }
    return S_OK;
}

// A frame inside the page would run other content beside the bridge just as well.
HRESULT WebViewWindow::onFrameNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    refuseForeignNavigation(args, "de un marco");
    return S_OK;
}

// The new document replaces the old one here: results of the old one's calls are dropped from now on.
HRESULT WebViewWindow::onContentLoading(ICoreWebView2ContentLoadingEventArgs*) {
    channel_.documentStarted();
    windowCalls_.documentStarted();
    return S_OK;
}

// A cancelled or failed navigation completes too, unsuccessfully and under its own id: only our page's
// own successful navigation delivers the events held for it.
HRESULT WebViewWindow::onNavigationCompleted(ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL success = FALSE;
    UINT64 id = 0;
    if (FAILED(args->get_IsSuccess(&success)) || FAILED(args->get_NavigationId(&id))) {
        return S_OK;
    }
    if (success != FALSE && pageNavigation_ == id) {
        channel_.documentLoaded();
    }
    return S_OK;
}

// Handled without a new web view: no window opens.
HRESULT WebViewWindow::onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    logf("[WARN] Ventana nueva rechazada");
    args->put_Handled(TRUE);
    return S_OK;
}

HRESULT WebViewWindow::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR raw = nullptr;
    args->get_Source(&raw);
    if (!isPageUri(takeString(raw))) {
        logf("[WARN] Llamada descartada: la página no es la de la aplicación");
        return S_OK;
    }
    raw = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&raw))) {
        logf("[WARN] Llamada descartada: el mensaje no es un texto");
        return S_OK;
    }
    Result<CallMessage> call = parseCallMessage(narrow(takeString(raw)));
    if (!call) {
        logf("[WARN] Llamada descartada: {}", call.error());
        return S_OK;
    }
    std::uint64_t document = channel_.document();
    std::uint64_t id = call->id;
    if (call->method.empty()) {
        channel_.settle(document, id, fail("llamada no válida"));
        return S_OK;
    }
    if (isWindowMethod(call->method)) {
        channel_.settle(document, id, windowCalls_.call(call->method, call->args));
        return S_OK;
    }
    dispatcher_.dispatch(std::move(call->method), std::move(call->args), [this, document, id](Result<json> result) {
        ui_.post([this, document, id, result = std::move(result)] { channel_.settle(document, id, result); });
    });
    return S_OK;
}

HRESULT WebViewWindow::onWebResource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) {
        return S_OK;
    }
    LPWSTR raw = nullptr;
    request->get_Uri(&raw);
    std::optional<PageFile> file = pageFileForUri(page_, takeString(raw));
    constexpr std::string_view kNotFound = "No encontrado";
    std::string_view body = file ? file->content : kNotFound;
    std::wstring headers = responseHeaders(file ? file->mimeType : "text/plain; charset=utf-8");
    ComPtr<IStream> stream = ComPtr<IStream>::adopt(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    if (!stream) {
        return E_OUTOFMEMORY;
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT created = environment_->CreateWebResourceResponse(
        stream.get(), file ? 200 : 404, file ? L"OK" : L"Not Found", headers.c_str(), response.put());
    if (FAILED(created)) {
        logf("[ERROR] No se pudo responder a la vista web ({})", hresultText(created));
        return S_OK;
    }
    args->put_Response(response.get());
    return S_OK;
}

constexpr wchar_t kPageCrashedText[] =
    L"La página de Quintarel ha fallado varias veces seguidas y no puede mostrarse.\n"
    L"Cierra la ventana para salir de la sala y vuelve a abrir el programa.";
constexpr wchar_t kBrowserExitedText[] =
    L"El motor web de la ventana de Quintarel (Microsoft Edge WebView2) se ha cerrado y la página no puede "
    L"mostrarse.\nCierra la ventana para salir de la sala y vuelve a abrir el programa.";

// A render process that crashed (or hung) leaves the view blank: the page is loaded anew, and it
// restores the session's view from ObtenerEstadoSesion. A page that keeps crashing is not reloaded past
// its budget, and a browser process that is gone takes the web view with it: the window then says so.
// The other processes (utility, GPU and the like) are restarted by the runtime, and the page goes on.
HRESULT WebViewWindow::onProcessFailed(ICoreWebView2ProcessFailedEventArgs* args) {
    int kind = kBrowserProcessExited;
    args->get_ProcessFailedKind(&kind);
    const wchar_t* lost = kBrowserExitedText;
    switch (kind) {
    case kBrowserProcessExited:
        logf("[ERROR] El proceso del navegador de la vista web terminó");
        break;
    case kRenderProcessExited:
    case kRenderProcessUnresponsive:
    case kFrameRenderProcessExited:
        if (reloads_.allow(ReloadBudget::Clock::now())) {
            logf("[WARN] El proceso de la página terminó (tipo {}); recargando la página", kind);
            webView_->Navigate(std::wstring(kPageOrigin).c_str());
            return S_OK;
        }
        logf("[ERROR] El proceso de la página terminó (tipo {}) y no se recarga más", kind);
        lost = kPageCrashedText;
        break;
    default:
        logf("[WARN] Un proceso auxiliar de la vista web terminó (tipo {}); la página sigue", kind);
        return S_OK;
    }
    // Not inside the web view's own event: the controller is closed once this handler has returned.
    ui_.post([this, lost] { showPageLost(lost); });
    return S_OK;
}

// In place of the page, a text painted by the window: it needs no web process. The session goes on
// behind it and ends as usual when the window is closed.
void WebViewWindow::showPageLost(const wchar_t* text) {
    if (pageLost_ != nullptr) {
        return;
    }
    pageLost_ = text;
    channel_.detach();
    if (controller_) {
        controller_->Close();
    }
    webView_.reset();
    controller_.reset();
    ::InvalidateRect(window_, nullptr, TRUE);
}

void WebViewWindow::post(const std::string& message) {
    if (webView_) {
        webView_->PostWebMessageAsJson(widen(message).c_str());
    }
}

// Any thread.
void WebViewWindow::emit(const std::string& name, const json& data) {
    ui_.post([this, name, data] { channel_.emit(name, data); });
}

LRESULT CALLBACK WebViewWindow::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<WebViewWindow*>(create->lpCreateParams)->window_ = window;
    }
    auto* self = reinterpret_cast<WebViewWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(window, message, wparam, lparam);
}

LRESULT WebViewWindow::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case UiQueue::kRunMessage:
        ui_.run();
        return 0;
    case WM_SIZE:
        resizeWebView();
        return 0;
    // The web view's popups (a select's list) are placed from the window's position.
    case WM_MOVE:
    case WM_MOVING:
        if (controller_) {
            controller_->NotifyParentWindowPositionChanged();
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    // Keys go to the page, not to the empty window around it.
    case WM_SETFOCUS:
        focusWebView();
        return 0;
    // Moved to a monitor of another scale: the system suggests the size and place there.
    case WM_DPICHANGED: {
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    // The user's close (the title bar, Alt+F4) asks the page first while it wants that; a console stop's
    // WM_CLOSE never asks.
    case WM_SYSCOMMAND:
        if ((wparam & 0xFFF0) == SC_CLOSE && webView_ &&
            !windowCalls_.allowClose([this] { channel_.emit(kCloseRequestedEvent, json::object()); })) {
            return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    case WM_CLOSE:
        closeWindow();
        return 0;
    case NotificationAreaIcon::kIconMessage:
        icon_.handleMessage(lparam);
        return 0;
    case WM_ERASEBKGND: {
        RECT area{};
        ::GetClientRect(window, &area);
        ::FillRect(reinterpret_cast<HDC>(wparam), &area, background_);
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = ::BeginPaint(window, &paint);
        if (pageLost_ != nullptr) {
            RECT area{};
            ::GetClientRect(window, &area);
            ::SetBkMode(dc, TRANSPARENT);
            ::SetTextColor(dc, RGB(230, 230, 230));
            ::DrawTextW(dc, pageLost_, -1, &area, DT_CENTER | DT_VCENTER | DT_WORDBREAK);
        }
        ::EndPaint(window, &paint);
        return 0;
    }
    // Logging off or shutting down: while the session is left, the system shows why this program
    // holds it up; the process ends once WM_ENDSESSION returns.
    case WM_QUERYENDSESSION:
        ::ShutdownBlockReasonCreate(window, L"Quintarel está saliendo de la sala");
        return TRUE;
    case WM_ENDSESSION:
        if (wparam != 0) {
            finish();
        }
        ::ShutdownBlockReasonDestroy(window);
        return 0;
    case WM_DESTROY:
        releaseWebView();
        window_ = nullptr;
        // Destroyed without closing first (the shell itself going away): the loop ends all the same.
        if (!closing_) {
            closing_ = true;
            ::PostQuitMessage(0);
        }
        return 0;
    case WM_NCDESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return ::DefWindowProcW(window, message, wparam, lparam);
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

// A COM apartment for the window's thread, as the web view requires.
class ComApartment {
public:
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

}  // namespace

Result<WebViewSetup> installedSetup() {
    auto executable = executablePath();
    if (!executable) {
        return fail("no se pudo saber la carpeta del programa");
    }
    PWSTR local = nullptr;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
        ::CoTaskMemFree(local);
        return fail("no se pudo saber la carpeta de datos locales del usuario");
    }
    std::filesystem::path userData = std::filesystem::path(takeString(local)) / L"Quintarel" / L"WebView2";
    return WebViewSetup{executable->parent_path() / kLoaderDll, userData, &showMessageBox};
}

Status runWebViewShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page,
                       const WebViewSetup& setup) {
    auto loader = WebView2Loader::load(setup.loaderDll);
    if (!loader) {
        setup.showError(loaderUnusableTitle(), loaderUnusableText());
        return fail(loader.error());
    }
    becomePerMonitorDpiAware();
    ComApartment apartment;
    if (FAILED(apartment.result())) {
        const std::string error = fmt::format("no se pudo iniciar COM ({})", hresultText(apartment.result()));
        setup.showError(startFailedTitle(), startFailedText(widen(error)));
        return fail(error);
    }
    WebViewWindow window(app, options, page, setup, **loader);
    ConsoleStop consoleStop;
    return window.run();
}

}  // namespace quintarel::gui::windows

namespace quintarel::gui {

Status runWindowShell(BoundObject& app, const WindowOptions& options, std::span<const PageFile> page) {
    auto setup = windows::installedSetup();
    if (!setup) {
        windows::showMessageBox(windows::startFailedTitle(),
                                windows::startFailedText(quintarel::windows::widen(setup.error())));
        return fail(setup.error());
    }
    return windows::runWebViewShell(app, options, page, *setup);
}

Status runWindowShell(BoundObject& app, const WindowOptions& options) {
    return runWindowShell(app, options, builtInPage());
}

}  // namespace quintarel::gui
