// Stands in for WebView2Loader.dll and the runtime behind it in tests: an environment, a controller and
// a web view that record what the window asks of them, and that act as the runtime and the page would
// when a test says so (fakeWebView2Act). Completions are reported later on the window's thread, as the
// runtime does. Requests of fakeWebView2Act, by "op":
//   {"op":"resource","uri":U}            -> {"status":N,"reason":R,"headers":H,"body":B} or {"none":true}
//   {"op":"navigate","uri":U}            -> {"cancel":bool}; a navigation not cancelled also loads its
//                                           content and completes; a cancelled one completes unsuccessfully
//   {"op":"navigate","uri":U,"hold":true} -> {"cancel":bool}; stops after NavigationStarting, until:
//   {"op":"content"}                     -> {}   (ContentLoading of the held navigation)
//   {"op":"complete"}                    -> {}   (its successful NavigationCompleted)
//   {"op":"frameNavigate","uri":U}       -> {"cancel":bool}  (a frame of the page navigating)
//   {"op":"newWindow","uri":U}           -> {"handled":bool}
//   {"op":"message","source":U,"text":T} -> {}   (the page posting the text T)
//   {"op":"processFailed","kind":K}      -> {}
//   {"op":"close"}                       -> {}   (the user closing the window)
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/webview2_api.h"
#include "tests/window/windows/fake_webview2.h"

#include <nlohmann/json.hpp>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

using namespace quintarel::gui::webview2;
using namespace quintarel::gui::windows::testing;
using nlohmann::json;
using quintarel::windows::narrow;
using quintarel::windows::widen;

constexpr UINT kActMessage = WM_APP;
constexpr UINT kLaterMessage = WM_APP + 1;
constexpr wchar_t kPumpClass[] = L"FakeWebView2Pump";

int failureFromEnvironment() {
    wchar_t value[16] = {};
    const DWORD length = ::GetEnvironmentVariableW(kFakeFailureVariable, value, static_cast<DWORD>(std::size(value)));
    if (length == 0 || length >= std::size(value)) {
        return kNothingFails;
    }
    return static_cast<int>(std::wcstol(value, nullptr, 10));
}

// A C interface without context: what the tests ask about is kept here.
struct State {
    std::mutex mu;
    std::condition_variable changed;
    json records = json::array();
    unsigned posted = 0;
    bool loaded = false;
    int failure = failureFromEnvironment();
    HWND pump = nullptr;
    HWND parent = nullptr;
    std::deque<std::function<void()>> later;
};

State& state() {
    static State instance;
    return instance;
}

void record(json entry) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.records.push_back(std::move(entry));
    s.changed.notify_all();
}

// Runs `task` on the window's thread once the current call has returned, as the runtime reports.
void later(std::function<void()> task) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.later.push_back(std::move(task));
    ::PostMessageW(s.pump, kLaterMessage, 0, 0);
}

LPWSTR copyOut(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

template <typename... Interfaces>
class Object : public Interfaces... {
public:
    virtual ~Object() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) {
            std::unique_ptr<Object> last(this);
        }
        return left;
    }

protected:
    HRESULT answer(void* self, REFIID iid, void** out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown)) {
            *out = self;
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

private:
    ULONG references_ = 1;
};

template <typename T, typename... Args>
T* make(Args&&... args) {
    return std::make_unique<T>(std::forward<Args>(args)...).release();
}

#define FAKE_UNKNOWN(primary)                                                   \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { \
        return answer(static_cast<primary*>(this), iid, out);                   \
    }                                                                           \
    ULONG STDMETHODCALLTYPE AddRef() override {                                 \
        return Object::AddRef();                                                \
    }                                                                           \
    ULONG STDMETHODCALLTYPE Release() override {                                \
        return Object::Release();                                               \
    }

#define NOT_USED(name, ...)                                \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { \
        return E_NOTIMPL;                                  \
    }

class Settings final : public Object<ICoreWebView2Settings3> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out != nullptr && IsEqualIID(iid, ICoreWebView2Settings3::kIid)) {
            AddRef();
            *out = static_cast<ICoreWebView2Settings3*>(this);
            return S_OK;
        }
        return answer(static_cast<ICoreWebView2Settings3*>(this), iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    NOT_USED(get_UserAgent, LPWSTR*)
    NOT_USED(put_UserAgent, LPCWSTR)
#define SETTING(name)                                                \
    NOT_USED(get_##name, BOOL*)                                      \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {      \
        record({{"call", "put_" #name}, {"value", value != FALSE}}); \
        return S_OK;                                                 \
    }
    SETTING(IsScriptEnabled)
    SETTING(IsWebMessageEnabled)
    SETTING(AreDefaultScriptDialogsEnabled)
    SETTING(IsStatusBarEnabled)
    SETTING(AreDevToolsEnabled)
    SETTING(AreDefaultContextMenusEnabled)
    SETTING(AreHostObjectsAllowed)
    SETTING(IsZoomControlEnabled)
    SETTING(IsBuiltInErrorPageEnabled)
    SETTING(AreBrowserAcceleratorKeysEnabled)
#undef SETTING
};

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationStartingArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
    FAKE_UNKNOWN(ICoreWebView2NavigationStartingEventArgs)
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = copyOut(uri_);
        return S_OK;
    }
    NOT_USED(get_IsUserInitiated, BOOL*)
    NOT_USED(get_IsRedirected, BOOL*)
    NOT_USED(get_RequestHeaders, IUnknown**)
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    bool cancelled() const { return cancel_ != FALSE; }

private:
    std::wstring uri_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgs> {
public:
    explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
    FAKE_UNKNOWN(ICoreWebView2ContentLoadingEventArgs)
    NOT_USED(get_IsErrorPage, BOOL*)
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }

private:
    UINT64 id_;
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    NavigationCompletedArgs(UINT64 id, bool success) : id_(id), success_(success) {}
    FAKE_UNKNOWN(ICoreWebView2NavigationCompletedEventArgs)
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
        *success = success_ ? TRUE : FALSE;
        return S_OK;
    }
    NOT_USED(get_WebErrorStatus, int*)
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }

private:
    UINT64 id_;
    bool success_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    FAKE_UNKNOWN(ICoreWebView2NewWindowRequestedEventArgs)
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = copyOut(uri_);
        return S_OK;
    }
    NOT_USED(put_NewWindow, ICoreWebView2*)
    NOT_USED(get_NewWindow, ICoreWebView2**)
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    NOT_USED(get_IsUserInitiated, BOOL*)
    NOT_USED(GetDeferral, IUnknown**)
    NOT_USED(get_WindowFeatures, IUnknown**)
    bool handled() const { return handled_ != FALSE; }

private:
    std::wstring uri_;
    BOOL handled_ = FALSE;
};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    WebMessageArgs(std::wstring source, std::wstring text) : source_(std::move(source)), text_(std::move(text)) {}
    FAKE_UNKNOWN(ICoreWebView2WebMessageReceivedEventArgs)
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
        *source = copyOut(source_);
        return S_OK;
    }
    NOT_USED(get_WebMessageAsJson, LPWSTR*)
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
        *text = copyOut(text_);
        return S_OK;
    }

private:
    std::wstring source_;
    std::wstring text_;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    FAKE_UNKNOWN(ICoreWebView2WebResourceRequest)
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = copyOut(uri_);
        return S_OK;
    }
    NOT_USED(put_Uri, LPCWSTR)
    NOT_USED(get_Method, LPWSTR*)
    NOT_USED(put_Method, LPCWSTR)
    NOT_USED(get_Content, IStream**)
    NOT_USED(put_Content, IStream*)
    NOT_USED(get_Headers, IUnknown**)

private:
    std::wstring uri_;
};

class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {
        content_->AddRef();
    }
    ~Response() override { content_->Release(); }
    FAKE_UNKNOWN(ICoreWebView2WebResourceResponse)
    NOT_USED(get_Content, IStream**)
    NOT_USED(put_Content, IStream*)
    NOT_USED(get_Headers, IUnknown**)
    NOT_USED(get_StatusCode, int*)
    NOT_USED(put_StatusCode, int)
    NOT_USED(get_ReasonPhrase, LPWSTR*)
    NOT_USED(put_ReasonPhrase, LPCWSTR)

    json describe() const {
        std::string body;
        STATSTG stat{};
        content_->Stat(&stat, STATFLAG_NONAME);
        body.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
        LARGE_INTEGER start{};
        content_->Seek(start, STREAM_SEEK_SET, nullptr);
        ULONG read = 0;
        content_->Read(body.data(), static_cast<ULONG>(body.size()), &read);
        body.resize(read);
        return {{"status", status_}, {"reason", narrow(reason_)}, {"headers", narrow(headers_)}, {"body", body}};
    }

private:
    IStream* content_;
    int status_;
    std::wstring reason_;
    std::wstring headers_;
};

class WebResourceArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit WebResourceArgs(std::wstring uri) : request_(make<Request>(std::move(uri))) {}
    ~WebResourceArgs() override {
        request_->Release();
        if (response_ != nullptr) {
            response_->Release();
        }
    }
    FAKE_UNKNOWN(ICoreWebView2WebResourceRequestedEventArgs)
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        request_->AddRef();
        *request = request_;
        return S_OK;
    }
    NOT_USED(get_Response, ICoreWebView2WebResourceResponse**)
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response->AddRef();
        if (response_ != nullptr) {
            response_->Release();
        }
        response_ = response;
        return S_OK;
    }
    NOT_USED(GetDeferral, IUnknown**)
    NOT_USED(get_ResourceContext, int*)

    json describe() const {
        // Only this fake's environment makes responses.
        return response_ == nullptr ? json{{"none", true}} : static_cast<Response*>(response_)->describe();
    }

private:
    Request* request_;
    ICoreWebView2WebResourceResponse* response_ = nullptr;
};

class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(int kind) : kind_(kind) {}
    FAKE_UNKNOWN(ICoreWebView2ProcessFailedEventArgs)
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) override {
        *kind = kind_;
        return S_OK;
    }

private:
    int kind_;
};

// One handler per event is all the window registers.
template <typename Handler>
class Slot {
public:
    ~Slot() { reset(); }
    void set(Handler* handler) {
        handler->AddRef();
        reset();
        handler_ = handler;
    }
    void reset() {
        if (handler_ != nullptr) {
            std::exchange(handler_, nullptr)->Release();
        }
    }
    Handler* get() const { return handler_; }

private:
    Handler* handler_ = nullptr;
};

class WebView final : public Object<ICoreWebView2> {
public:
    FAKE_UNKNOWN(ICoreWebView2)
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = make<Settings>();
        return S_OK;
    }
    NOT_USED(get_Source, LPWSTR*)
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        record({{"call", "Navigate"}, {"uri", narrow(uri)}});
        AddRef();
        later([this, target = std::wstring(uri)] {
            navigate(target, false);
            Release();
        });
        return S_OK;
    }
    NOT_USED(NavigateToString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventToken* token) override {
        navigationStarting_.set(handler);
        token->value = 1;
        return S_OK;
    }
    NOT_USED(remove_NavigationStarting, EventToken)
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventToken* token) override {
        contentLoading_.set(handler);
        token->value = 7;
        return S_OK;
    }
    NOT_USED(remove_ContentLoading, EventToken)
    NOT_USED(add_SourceChanged, IUnknown*, EventToken*)
    NOT_USED(remove_SourceChanged, EventToken)
    NOT_USED(add_HistoryChanged, IUnknown*, EventToken*)
    NOT_USED(remove_HistoryChanged, EventToken)
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventToken* token) override {
        navigationCompleted_.set(handler);
        token->value = 2;
        return S_OK;
    }
    NOT_USED(remove_NavigationCompleted, EventToken)
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                          EventToken* token) override {
        frameNavigationStarting_.set(handler);
        token->value = 8;
        return S_OK;
    }
    NOT_USED(remove_FrameNavigationStarting, EventToken)
    NOT_USED(add_FrameNavigationCompleted, IUnknown*, EventToken*)
    NOT_USED(remove_FrameNavigationCompleted, EventToken)
    NOT_USED(add_ScriptDialogOpening, IUnknown*, EventToken*)
    NOT_USED(remove_ScriptDialogOpening, EventToken)
    NOT_USED(add_PermissionRequested, IUnknown*, EventToken*)
    NOT_USED(remove_PermissionRequested, EventToken)
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventToken* token) override {
        processFailed_.set(handler);
        token->value = 3;
        return S_OK;
    }
    NOT_USED(remove_ProcessFailed, EventToken)
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        record({{"call", "AddScriptToExecuteOnDocumentCreated"}, {"script", narrow(script)}});
        if (handler != nullptr) {
            handler->AddRef();
            HRESULT result = state().failure == kBridgeScriptFails ? E_FAIL : S_OK;
            later([handler, result] {
                handler->Invoke(result, L"1");
                handler->Release();
            });
        }
        return S_OK;
    }
    NOT_USED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    NOT_USED(ExecuteScript, LPCWSTR, IUnknown*)
    NOT_USED(CapturePreview, int, IStream*, IUnknown*)
    HRESULT STDMETHODCALLTYPE Reload() override {
        record({{"call", "Reload"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override {
        State& s = state();
        std::lock_guard lock(s.mu);
        s.records.push_back({{"call", "PostWebMessageAsJson"}, {"json", json::parse(narrow(message))}});
        ++s.posted;
        s.changed.notify_all();
        return S_OK;
    }
    NOT_USED(PostWebMessageAsString, LPCWSTR)
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventToken* token) override {
        webMessage_.set(handler);
        token->value = 4;
        return S_OK;
    }
    NOT_USED(remove_WebMessageReceived, EventToken)
    NOT_USED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, IUnknown*)
    NOT_USED(get_BrowserProcessId, UINT32*)
    NOT_USED(get_CanGoBack, BOOL*)
    NOT_USED(get_CanGoForward, BOOL*)
    NOT_USED(GoBack)
    NOT_USED(GoForward)
    NOT_USED(GetDevToolsProtocolEventReceiver, LPCWSTR, IUnknown**)
    NOT_USED(Stop)
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventToken* token) override {
        newWindow_.set(handler);
        token->value = 5;
        return S_OK;
    }
    NOT_USED(remove_NewWindowRequested, EventToken)
    NOT_USED(add_DocumentTitleChanged, IUnknown*, EventToken*)
    NOT_USED(remove_DocumentTitleChanged, EventToken)
    NOT_USED(get_DocumentTitle, LPWSTR*)
    NOT_USED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    NOT_USED(RemoveHostObjectFromScript, LPCWSTR)
    NOT_USED(OpenDevToolsWindow)
    NOT_USED(add_ContainsFullScreenElementChanged, IUnknown*, EventToken*)
    NOT_USED(remove_ContainsFullScreenElementChanged, EventToken)
    NOT_USED(get_ContainsFullScreenElement, BOOL*)
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventToken* token) override {
        webResource_.set(handler);
        token->value = 6;
        return S_OK;
    }
    NOT_USED(remove_WebResourceRequested, EventToken)
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
        record({{"call", "AddWebResourceRequestedFilter"}, {"uri", narrow(uri)}, {"context", context}});
        return S_OK;
    }
    NOT_USED(RemoveWebResourceRequestedFilter, LPCWSTR, int)
    NOT_USED(add_WindowCloseRequested, IUnknown*, EventToken*)
    NOT_USED(remove_WindowCloseRequested, EventToken)

    // The runtime's side: NavigationStarting; a cancelled navigation then completes unsuccessfully,
    // any other loads its content and completes, unless held.
    bool navigate(const std::wstring& uri, bool hold) {
        UINT64 id = ++lastNavigation_;
        auto* args = make<NavigationStartingArgs>(uri, id);
        if (navigationStarting_.get() != nullptr) {
            navigationStarting_.get()->Invoke(this, args);
        }
        bool cancelled = args->cancelled();
        args->Release();
        if (cancelled) {
            completed(id, false);
        } else if (hold) {
            held_ = id;
        } else {
            contentLoading(id);
            completed(id, true);
        }
        return cancelled;
    }

    void contentLoading(UINT64 id) {
        auto* args = make<ContentLoadingArgs>(id);
        if (contentLoading_.get() != nullptr) {
            contentLoading_.get()->Invoke(this, args);
        }
        args->Release();
    }

    void completed(UINT64 id, bool success) {
        record({{"call", "NavigationCompleted"}, {"success", success}});
        auto* done = make<NavigationCompletedArgs>(id, success);
        if (navigationCompleted_.get() != nullptr) {
            navigationCompleted_.get()->Invoke(this, done);
        }
        done->Release();
        if (success) {
            State& s = state();
            std::lock_guard lock(s.mu);
            s.loaded = true;
            s.changed.notify_all();
        }
    }

    UINT64 held() const { return held_; }

    bool frameNavigate(const std::wstring& uri) {
        auto* args = make<NavigationStartingArgs>(uri, ++lastNavigation_);
        if (frameNavigationStarting_.get() != nullptr) {
            frameNavigationStarting_.get()->Invoke(this, args);
        }
        bool cancelled = args->cancelled();
        args->Release();
        return cancelled;
    }

    bool newWindow(const std::wstring& uri) {
        auto* args = make<NewWindowArgs>(uri);
        if (newWindow_.get() != nullptr) {
            newWindow_.get()->Invoke(this, args);
        }
        bool handled = args->handled();
        args->Release();
        return handled;
    }

    void message(const std::wstring& source, const std::wstring& text) {
        auto* args = make<WebMessageArgs>(source, text);
        if (webMessage_.get() != nullptr) {
            webMessage_.get()->Invoke(this, args);
        }
        args->Release();
    }

    json resource(const std::wstring& uri) {
        auto* args = make<WebResourceArgs>(uri);
        if (webResource_.get() != nullptr) {
            webResource_.get()->Invoke(this, args);
        }
        json answer = args->describe();
        args->Release();
        return answer;
    }

    void processFailed(int kind) {
        auto* args = make<ProcessFailedArgs>(kind);
        if (processFailed_.get() != nullptr) {
            processFailed_.get()->Invoke(this, args);
        }
        args->Release();
    }

    // The controller's Close: the runtime lets go of the window's handlers.
    void close() {
        navigationStarting_.reset();
        frameNavigationStarting_.reset();
        contentLoading_.reset();
        navigationCompleted_.reset();
        newWindow_.reset();
        webMessage_.reset();
        webResource_.reset();
        processFailed_.reset();
    }

private:
    UINT64 lastNavigation_ = 0;
    UINT64 held_ = 0;
    Slot<ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
    Slot<ICoreWebView2NavigationStartingEventHandler> frameNavigationStarting_;
    Slot<ICoreWebView2ContentLoadingEventHandler> contentLoading_;
    Slot<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted_;
    Slot<ICoreWebView2NewWindowRequestedEventHandler> newWindow_;
    Slot<ICoreWebView2WebMessageReceivedEventHandler> webMessage_;
    Slot<ICoreWebView2WebResourceRequestedEventHandler> webResource_;
    Slot<ICoreWebView2ProcessFailedEventHandler> processFailed_;
};

// The web view the test acts on: the last one made, while its controller is open.
WebView* current = nullptr;

class Controller final : public Object<ICoreWebView2Controller2> {
public:
    Controller() : webView_(make<WebView>()) { current = webView_; }
    ~Controller() override {
        if (current == webView_) {
            current = nullptr;
        }
        webView_->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out != nullptr && IsEqualIID(iid, ICoreWebView2Controller2::kIid)) {
            AddRef();
            *out = static_cast<ICoreWebView2Controller2*>(this);
            return S_OK;
        }
        return answer(static_cast<ICoreWebView2Controller2*>(this), iid, out);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return Object::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return Object::Release(); }
    NOT_USED(get_IsVisible, BOOL*)
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record({{"call", "put_IsVisible"}, {"value", visible != FALSE}});
        return S_OK;
    }
    NOT_USED(get_Bounds, RECT*)
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record({{"call", "put_Bounds"}, {"width", bounds.right - bounds.left}, {"height", bounds.bottom - bounds.top}});
        return S_OK;
    }
    NOT_USED(get_ZoomFactor, double*)
    NOT_USED(put_ZoomFactor, double)
    NOT_USED(add_ZoomFactorChanged, IUnknown*, EventToken*)
    NOT_USED(remove_ZoomFactorChanged, EventToken)
    NOT_USED(SetBoundsAndZoomFactor, RECT, double)
    HRESULT STDMETHODCALLTYPE MoveFocus(int reason) override {
        record({{"call", "MoveFocus"}, {"reason", reason}});
        return S_OK;
    }
    NOT_USED(add_MoveFocusRequested, IUnknown*, EventToken*)
    NOT_USED(remove_MoveFocusRequested, EventToken)
    NOT_USED(add_GotFocus, IUnknown*, EventToken*)
    NOT_USED(remove_GotFocus, EventToken)
    NOT_USED(add_LostFocus, IUnknown*, EventToken*)
    NOT_USED(remove_LostFocus, EventToken)
    NOT_USED(add_AcceleratorKeyPressed, IUnknown*, EventToken*)
    NOT_USED(remove_AcceleratorKeyPressed, EventToken)
    NOT_USED(get_ParentWindow, HWND*)
    NOT_USED(put_ParentWindow, HWND)
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        record({{"call", "NotifyParentWindowPositionChanged"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        record({{"call", "Close"}});
        webView_->close();
        if (current == webView_) {
            current = nullptr;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webView) override {
        webView_->AddRef();
        *webView = webView_;
        return S_OK;
    }
    NOT_USED(get_DefaultBackgroundColor, Color*)
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) override {
        record(
            {{"call", "put_DefaultBackgroundColor"}, {"a", color.A}, {"r", color.R}, {"g", color.G}, {"b", color.B}});
        return S_OK;
    }

private:
    WebView* webView_;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    FAKE_UNKNOWN(ICoreWebView2Environment)
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        {
            State& s = state();
            std::lock_guard lock(s.mu);
            s.parent = parent;
        }
        record({{"call", "CreateCoreWebView2Controller"}, {"parentIsWindow", ::IsWindow(parent) != FALSE}});
        handler->AddRef();
        if (state().failure == kControllerFails) {
            later([handler] {
                handler->Invoke(E_FAIL, nullptr);
                handler->Release();
            });
            return S_OK;
        }
        later([handler] {
            auto* controller = make<Controller>();
            handler->Invoke(S_OK, controller);
            controller->Release();
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        *response = make<Response>(content, status, reason, headers);
        return S_OK;
    }
    NOT_USED(get_BrowserVersionString, LPWSTR*)
    NOT_USED(add_NewBrowserVersionAvailable, IUnknown*, EventToken*)
    NOT_USED(remove_NewBrowserVersionAvailable, EventToken)
};

json act(const json& request) {
    const std::string op = request.value("op", "");
    if (op == "close") {
        ::PostMessageW(state().parent, WM_CLOSE, 0, 0);
        return json::object();
    }
    if (current == nullptr) {
        return {{"error", "no hay vista web"}};
    }
    if (op == "resource") {
        return current->resource(widen(request.value("uri", "")));
    }
    if (op == "navigate") {
        return {{"cancel", current->navigate(widen(request.value("uri", "")), request.value("hold", false))}};
    }
    if (op == "content") {
        current->contentLoading(current->held());
        return json::object();
    }
    if (op == "complete") {
        current->completed(current->held(), true);
        return json::object();
    }
    if (op == "frameNavigate") {
        return {{"cancel", current->frameNavigate(widen(request.value("uri", "")))}};
    }
    if (op == "newWindow") {
        return {{"handled", current->newWindow(widen(request.value("uri", "")))}};
    }
    if (op == "message") {
        current->message(widen(request.value("source", "")), widen(request.value("text", "")));
        return json::object();
    }
    if (op == "processFailed") {
        current->processFailed(request.value("kind", 0));
        return json::object();
    }
    return {{"error", "operación desconocida"}};
}

LRESULT CALLBACK pumpProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kActMessage) {
        auto& exchange = *reinterpret_cast<std::pair<const json*, json*>*>(lparam);
        *exchange.second = act(*exchange.first);
        return 1;
    }
    if (message == kLaterMessage) {
        std::deque<std::function<void()>> tasks;
        {
            State& s = state();
            std::lock_guard lock(s.mu);
            tasks.swap(s.later);
        }
        for (auto& task : tasks) {
            task();
        }
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

std::size_t copyText(const std::string& text, char* out, std::size_t size) {
    if (size > text.size()) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return text.size();
}

}  // namespace

#undef NOT_USED
#undef FAKE_UNKNOWN

#pragma GCC diagnostic pop

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR userDataFolder, IUnknown*,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    State& s = state();
    record({{"call", "CreateCoreWebView2EnvironmentWithOptions"},
            {"userDataFolder", userDataFolder == nullptr ? "" : narrow(userDataFolder)}});
    if (s.failure == kRuntimeMissing) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (s.pump == nullptr) {
        WNDCLASSEXW pumpClass{};
        pumpClass.cbSize = sizeof(pumpClass);
        pumpClass.lpfnWndProc = &pumpProc;
        pumpClass.hInstance = ::GetModuleHandleW(nullptr);
        pumpClass.lpszClassName = kPumpClass;
        ::RegisterClassExW(&pumpClass);
        s.pump =
            ::CreateWindowExW(0, kPumpClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, pumpClass.hInstance, nullptr);
    }
    handler->AddRef();
    later([handler] {
        auto* environment = make<Environment>();
        handler->Invoke(S_OK, environment);
        environment->Release();
        handler->Release();
    });
    return S_OK;
}

__declspec(dllexport) void fakeWebView2Reset(int failure) {
    State& s = state();
    if (s.pump != nullptr) {
        ::DestroyWindow(s.pump);
    }
    std::lock_guard lock(s.mu);
    s.pump = nullptr;
    s.parent = nullptr;
    s.records = json::array();
    s.posted = 0;
    s.loaded = false;
    s.later.clear();
    s.failure = failure;
}

__declspec(dllexport) int fakeWebView2WaitLoaded(unsigned milliseconds) {
    State& s = state();
    std::unique_lock lock(s.mu);
    return s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return s.loaded; }) ? 1 : 0;
}

__declspec(dllexport) int fakeWebView2WaitPosted(unsigned count, unsigned milliseconds) {
    State& s = state();
    std::unique_lock lock(s.mu);
    return s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return s.posted >= count; }) ? 1 : 0;
}

__declspec(dllexport) std::size_t fakeWebView2Act(const char* request, char* out, std::size_t size) {
    HWND pump = nullptr;
    {
        State& s = state();
        std::lock_guard lock(s.mu);
        pump = s.pump;
    }
    json parsed = json::parse(request);
    json answer;
    std::pair<const json*, json*> exchange{&parsed, &answer};
    DWORD_PTR result = 0;
    // Bounded: a window whose thread has stopped pumping (a failed start) does not hold the test.
    if (pump == nullptr || ::SendMessageTimeoutW(pump, kActMessage, 0, reinterpret_cast<LPARAM>(&exchange), SMTO_NORMAL,
                                                 20000, &result) == 0) {
        return 0;
    }
    return copyText(answer.dump(), out, size);
}

__declspec(dllexport) void fakeWebView2Record(const char* entry) {
    record(json::parse(entry));
}

__declspec(dllexport) std::size_t fakeWebView2Records(char* out, std::size_t size) {
    State& s = state();
    std::lock_guard lock(s.mu);
    return copyText(s.records.dump(), out, size);
}

}  // extern "C"
