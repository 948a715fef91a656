#include "gui/net/platform/windows/winhttp_transport.h"

#include "common/platform/windows/wide_text.h"
#include "gui/net/platform/windows/bracketed_host.h"
#include "common/text.h"

#include <windows.h>
#include <winhttp.h>

#include <array>
#include <condition_variable>
#include <mutex>

namespace quintarel::gui {

namespace {

constexpr DWORD kMaxRedirects = 10;

std::string durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + "s";
    }
    return std::to_string(limit.count()) + "ms";
}

// WinHTTP's messages live in its own module, which FormatMessage does not search by default; the
// failures a user meets get a text of our own.
std::string winHttpReason(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "could not connect to server (connection refused)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "could not resolve host name";
    case ERROR_WINHTTP_TIMEOUT:
        return "operation timed out";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "invalid answer from the server";
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return "redirect failed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "unsupported protocol scheme";
    case ERROR_WINHTTP_INVALID_URL:
        return "invalid URL";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "TLS failure: the server's certificate could not be verified (WinHTTP error " +
               std::to_string(code) + ")";
    default:
        if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
            return "WinHTTP error " + std::to_string(code);
        }
        return windows::errorText(code);
    }
}

// What the status callback reports about one request, with the buffers WinHTTP reads from and writes
// into while a step runs. It keeps itself alive (`self`) until WinHTTP says that the request's handle is
// closing, after which no callback names it: a request abandoned on a stop or at the time limit may
// still be winding down inside WinHTTP after the sender has returned.
struct Pending {
    std::mutex mu;
    std::condition_variable_any changed;
    bool completed = false;
    DWORD error = 0;
    DWORD bytes = 0;
    std::shared_ptr<Pending> self;
    std::string body;
    std::array<char, 16384> buffer{};
};

// Called on WinHTTP's threads, or on the sender's own inside the call that started a step.
void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* pending = reinterpret_cast<Pending*>(context);
    if (pending == nullptr) {
        return;
    }
    std::shared_ptr<Pending> last;
    std::lock_guard lock(pending->mu);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        pending->completed = true;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        pending->bytes = length;
        pending->completed = true;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        pending->error = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
        pending->completed = true;
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        // Released only after the lock (declared before it), when the sender may have gone already.
        last = std::move(pending->self);
        return;
    default:
        return;
    }
    pending->changed.notify_all();
}

struct HandleCloser {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

enum class Outcome { done, failed, canceled, timedOut };

struct StepResult {
    Outcome outcome = Outcome::done;
    DWORD error = 0;
};

// One request handle with its pending record. Closing does not wait for WinHTTP: the record outlives
// the handle for as long as WinHTTP needs it.
class Request {
public:
    Request(HINTERNET handle, std::string body) : handle_(handle), pending_(std::make_shared<Pending>()) {
        pending_->body = std::move(body);
    }
    ~Request() { close(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    HINTERNET get() const { return handle_; }
    DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(pending_.get()); }
    bool valid() const { return handle_ != nullptr; }
    const std::string& body() const { return pending_->body; }
    std::array<char, 16384>& buffer() { return pending_->buffer; }
    DWORD bytes() {
        std::lock_guard lock(pending_->mu);
        return pending_->bytes;
    }

    bool attach() {
        {
            std::lock_guard lock(pending_->mu);
            pending_->self = pending_;
        }
        DWORD_PTR value = context();
        if (::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value) == FALSE) {
            std::lock_guard lock(pending_->mu);
            pending_->self.reset();
            return false;
        }
        return true;
    }

    // Starts one asynchronous step with `start` and waits for its completion, the stop or the deadline.
    template <typename Start>
    StepResult step(Start start, const std::stop_token& cancel,
                    const std::optional<std::chrono::steady_clock::time_point>& deadline) {
        Pending& pending = *pending_;
        {
            std::lock_guard lock(pending.mu);
            pending.completed = false;
            pending.error = 0;
            pending.bytes = 0;
        }
        if (!start()) {
            return {Outcome::failed, ::GetLastError()};
        }
        std::unique_lock lock(pending.mu);
        auto completed = [&pending] { return pending.completed; };
        const bool finished = deadline ? pending.changed.wait_until(lock, cancel, *deadline, completed)
                                       : pending.changed.wait(lock, cancel, completed);
        if (finished) {
            return pending.error == 0 ? StepResult{} : StepResult{Outcome::failed, pending.error};
        }
        return {cancel.stop_requested() ? Outcome::canceled : Outcome::timedOut, 0};
    }

    void close() {
        if (handle_ != nullptr) {
            ::WinHttpCloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HINTERNET handle_;
    std::shared_ptr<Pending> pending_;
};

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring pathAndQuery;
};

std::optional<Target> crack(const std::string& url) {
    const std::wstring wide = windows::widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (wide.empty() || ::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) == FALSE ||
        parts.lpszHostName == nullptr || parts.dwHostNameLength == 0) {
        return std::nullopt;
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    if (auto literal = bracketedHost(wide)) {
        target.host = literal->address;
        target.port = literal->port.value_or(target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    }
    if (parts.lpszUrlPath != nullptr) {
        target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    }
    if (target.pathAndQuery.empty()) {
        target.pathAndQuery = L"/";
    }
    if (parts.lpszExtraInfo != nullptr) {
        // The fragment stays on this side, as every client keeps it.
        std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        target.pathAndQuery += extra.substr(0, extra.find(L'#'));
    }
    return target;
}

// The final answer's fields, from its raw header block: the status line, then one field per line.
HttpHeaders parseHeaders(const std::string& raw) {
    HttpHeaders headers;
    std::size_t start = raw.find("\r\n");
    while (start != std::string::npos && start + 2 < raw.size()) {
        start += 2;
        std::size_t end = raw.find("\r\n", start);
        std::string_view line(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
        }
        start = end;
    }
    return headers;
}

std::optional<std::string> rawHeaders(HINTERNET request) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, text.data(),
                              &size, WINHTTP_NO_HEADER_INDEX) == FALSE) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return windows::narrow(text);
}

}  // namespace

struct WinHttpTransport::Session {
    Handle handle;
    DWORD openError = 0;
};

WinHttpTransport::WinHttpTransport(WinHttpTransportOptions options)
    : options_(options), session_(std::make_unique<Session>()) {
    // Without an agent name WinHTTP sends no User-Agent field, as the libcurl transport does not.
    HINTERNET session = nullptr;
    if (options_.useSystemProxy) {
        session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (session == nullptr) {
            // Systems before Windows 8.1 know only the proxy set with netsh.
            session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        }
    } else {
        session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                WINHTTP_FLAG_ASYNC);
    }
    if (session == nullptr) {
        session_->openError = ::GetLastError();
        return;
    }
    session_->handle.reset(session);
    if (::WinHttpSetStatusCallback(session, onStatus,
                                   WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        session_->openError = ::GetLastError();
        session_->handle.reset();
        return;
    }
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(session, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    // Compressed answers are welcome where the system can unpack them; older systems simply ask for none.
    DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(session, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression);
    if (options_.timeout) {
        const int limit = static_cast<int>(options_.timeout->count());
        ::WinHttpSetTimeouts(session, limit, limit, limit, limit);
    }
}

WinHttpTransport::~WinHttpTransport() = default;

Result<HttpResponse> WinHttpTransport::send(const HttpRequest& request) {
    const std::string prefix = requestErrorPrefix(request);
    if (!isHttpToken(request.method)) {
        return fail(prefix + ": net/http: invalid method");
    }
    std::wstring headerBlock;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isHttpToken(name)) {
            return fail(prefix + ": net/http: invalid header field name \"" + name + "\"");
        }
        if (!isHttpFieldValue(value)) {
            return fail(prefix + ": net/http: invalid header field value for \"" + name + "\"");
        }
        headerBlock += windows::widen(name + ": " + value + "\r\n");
    }
    if (request.cancel.stop_requested()) {
        return fail(prefix + ": request canceled");
    }
    if (!session_->handle) {
        return fail(prefix + ": WinHTTP could not be opened: " + winHttpReason(session_->openError));
    }
    auto target = crack(request.url);
    if (!target) {
        return fail(prefix + ": " + winHttpReason(::GetLastError()));
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options_.timeout) {
        deadline = std::chrono::steady_clock::now() + *options_.timeout;
    }
    auto failure = [&](StepResult result, std::string_view step) -> Result<HttpResponse> {
        switch (result.outcome) {
        case Outcome::canceled:
            return fail(prefix + ": request canceled");
        case Outcome::timedOut:
            return fail(prefix + ": Client.Timeout exceeded: no complete answer within " +
                        durationText(*options_.timeout));
        default:
            if (result.error == ERROR_WINHTTP_TIMEOUT && options_.timeout) {
                return fail(prefix + ": Client.Timeout exceeded: no complete answer within " +
                            durationText(*options_.timeout) + " (" + winHttpReason(result.error) + ")");
            }
            if (result.error == ERROR_WINHTTP_OPERATION_CANCELLED && request.cancel.stop_requested()) {
                return fail(prefix + ": request canceled");
            }
            return fail(prefix + ": " + std::string(step) + ": " + winHttpReason(result.error));
        }
    };

    Handle connection(::WinHttpConnect(session_->handle.get(), target->host.c_str(), target->port, 0));
    if (!connection) {
        return fail(prefix + ": " + winHttpReason(::GetLastError()));
    }
    const std::wstring method = windows::widen(request.method);
    Request exchange(::WinHttpOpenRequest(connection.get(), method.c_str(), target->pathAndQuery.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          target->secure ? WINHTTP_FLAG_SECURE : 0),
                     request.body.value_or(std::string()));
    if (!exchange.valid()) {
        return fail(prefix + ": " + winHttpReason(::GetLastError()));
    }
    if (!exchange.attach()) {
        return fail(prefix + ": " + winHttpReason(::GetLastError()));
    }
    const bool sendsBody = request.method == "POST" || request.body.has_value();
    const auto bodySize = static_cast<DWORD>(exchange.body().size());
    StepResult sent = exchange.step(
        [&] {
            return ::WinHttpSendRequest(exchange.get(), headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerBlock.c_str(),
                                        static_cast<DWORD>(headerBlock.size()),
                                        sendsBody && bodySize > 0 ? const_cast<char*>(exchange.body().data()) : nullptr,
                                        sendsBody ? bodySize : 0, sendsBody ? bodySize : 0,
                                        exchange.context()) != FALSE;
        },
        request.cancel, deadline);
    if (sent.outcome != Outcome::done) {
        return failure(sent, "send");
    }
    StepResult answered = exchange.step([&] { return ::WinHttpReceiveResponse(exchange.get(), nullptr) != FALSE; },
                                        request.cancel, deadline);
    if (answered.outcome != Outcome::done) {
        return failure(answered, "receive");
    }
    HttpResponse response;
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (::WinHttpQueryHeaders(exchange.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX) == FALSE) {
        return fail(prefix + ": " + winHttpReason(::GetLastError()));
    }
    response.status = static_cast<int>(status);
    if (auto raw = rawHeaders(exchange.get())) {
        response.headers = parseHeaders(*raw);
    }
    while (true) {
        StepResult read = exchange.step(
            [&] {
                return ::WinHttpReadData(exchange.get(), exchange.buffer().data(),
                                         static_cast<DWORD>(exchange.buffer().size()), nullptr) != FALSE;
            },
            request.cancel, deadline);
        if (read.outcome != Outcome::done) {
            return failure(read, "read body");
        }
        const DWORD count = exchange.bytes();
        if (count == 0) {
            break;
        }
        if (count > kMaxAnswerBody - response.body.size()) {
            return fail(prefix + ": " + answerTooLarge());
        }
        response.body.append(exchange.buffer().data(), count);
    }
    return response;
}

}  // namespace quintarel::gui
