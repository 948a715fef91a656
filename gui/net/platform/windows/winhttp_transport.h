#pragma once

#include "gui/net/http_transport.h"

#include <chrono>
#include <memory>
#include <optional>

namespace quintarel::gui {

struct WinHttpTransportOptions {
    // Limit for the whole exchange: connecting, sending and reading the answer with its body. None
    // means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Whether the system's proxy settings apply. Off, every request connects directly.
    bool useSystemProxy = false;
};

// An HttpTransport on WinHTTP, the system's HTTP client. HTTPS peers are checked against the system's
// certificate store and host name. One WinHTTP session serves every request, so connections stay open
// between requests; each request runs asynchronously under its own wait, which a stop or the time
// limit ends at once. Redirects are followed (at most 10; never from HTTPS down to HTTP).
class WinHttpTransport final : public HttpTransport {
public:
    explicit WinHttpTransport(WinHttpTransportOptions options);
    ~WinHttpTransport() override;
    WinHttpTransport(const WinHttpTransport&) = delete;
    WinHttpTransport& operator=(const WinHttpTransport&) = delete;

    Result<HttpResponse> send(const HttpRequest& request) override;

private:
    struct Session;
    WinHttpTransportOptions options_;
    std::unique_ptr<Session> session_;
};

}  // namespace quintarel::gui
