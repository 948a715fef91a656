#pragma once

#include "gui/net/http_transport.h"

#include <chrono>
#include <memory>
#include <optional>

namespace quintarel::gui {

struct CurlTransportOptions {
    // Limit for the whole exchange: connecting, sending and reading the answer with its body. None
    // means no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Whether the proxy variables of the environment (http_proxy, https_proxy, no_proxy, ...) apply.
    // Off, every request connects directly.
    bool useEnvironmentProxy = false;
};

// An HttpTransport on libcurl. HTTPS peers are checked against the system's certificate store and
// host name. Each request runs on an easy handle of its own; finished handles are kept for reuse so
// that connections stay open between requests. Redirects are followed (at most 10, HTTP and HTTPS only).
class CurlTransport final : public HttpTransport {
public:
    explicit CurlTransport(CurlTransportOptions options);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    Result<HttpResponse> send(const HttpRequest& request) override;

private:
    struct Pool;
    CurlTransportOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace quintarel::gui
