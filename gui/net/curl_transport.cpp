#include "gui/net/curl_transport.h"

#include "common/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace quintarel::gui {

namespace {

// Idle handles kept for their open connections; more concurrent requests than this simply make new ones.
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl must be initialised once per process before any handle exists; a function-local static
// makes that happen exactly once even when the first requests start on several threads.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl calls this about once a second, and more often while data moves; non-zero aborts the transfer.
int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(cancel)->stop_requested() ? 1 : 0;
}

std::string durationText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + "s";
    }
    return std::to_string(limit.count()) + "ms";
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

struct Exchange {
    HttpResponse response;
    bool tooLarge = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    if (size * count > kMaxAnswerBody - exchange->response.body.size()) {
        exchange->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    exchange->response.body.append(data, size * count);
    return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or a redirect came before; only the last answer counts.
        exchange->response.headers = HttpHeaders{};
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange->response.headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

struct CurlTransport::Pool {
    std::mutex mu;
    std::vector<EasyHandle> idle;

    EasyHandle take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    void give(EasyHandle handle) {
        // Forgets every option but keeps the handle's open connections for the next request.
        curl_easy_reset(handle.get());
        std::lock_guard lock(mu);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(std::move(handle));
        }
    }
};

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {}

CurlTransport::~CurlTransport() = default;

Result<HttpResponse> CurlTransport::send(const HttpRequest& request) {
    const std::string prefix = requestErrorPrefix(request);
    if (!isHttpToken(request.method)) {
        return fail(prefix + ": net/http: invalid method");
    }
    Slist headers;
    auto append = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isHttpToken(name)) {
            return fail(prefix + ": net/http: invalid header field name \"" + name + "\"");
        }
        if (!isHttpFieldValue(value)) {
            return fail(prefix + ": net/http: invalid header field value for \"" + name + "\"");
        }
        // "Name;" is libcurl's way to send a field with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) {
            return fail(prefix + ": out of memory");
        }
    }
    const bool sendsBody = request.method == "POST" || request.body.has_value();
    // libcurl would otherwise add a form content type to every POST and delay large bodies behind
    // "Expect: 100-continue"; requests carry exactly the fields they were given.
    if (sendsBody && !request.headers.get("Content-Type")) {
        append("Content-Type:");
    }
    append("Expect:");

    if (request.cancel.stop_requested()) {
        return fail(prefix + ": request canceled");
    }
    if (!curlReady()) {
        return fail(prefix + ": libcurl could not be initialised");
    }
    EasyHandle handle = pool_->take();
    if (!handle) {
        return fail(prefix + ": libcurl could not create a handle");
    }
    CURL* curl = handle.get();
    Exchange exchange;
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string body = request.body.value_or(std::string());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!options_.useEnvironmentProxy) {
        // An empty proxy disables the one libcurl would take from http_proxy, https_proxy, all_proxy.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    if (options_.timeout) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
    }
    // A body on another method than POST still goes out under that method's name.
    if (request.method == "GET" && !sendsBody) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !sendsBody) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (sendsBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (request.cancel.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.cancel);
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    long systemError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &systemError);
    pool_->give(std::move(handle));

    if (exchange.tooLarge) {
        return fail(prefix + ": " + answerTooLarge());
    }
    if (code != CURLE_OK) {
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT && options_.timeout) {
            return fail(prefix + ": Client.Timeout exceeded: no complete answer within " +
                        durationText(*options_.timeout) + " (" + reason + ")");
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            return fail(prefix + ": request canceled");
        }
        if (code == CURLE_COULDNT_CONNECT && systemError != 0) {
            reason += " (" + lowerFirst(std::strerror(static_cast<int>(systemError))) + ")";
        }
        return fail(prefix + ": " + reason);
    }
    exchange.response.status = static_cast<int>(status);
    return std::move(exchange.response);
}

}  // namespace quintarel::gui
