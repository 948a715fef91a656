#pragma once

#include "gui/net/http_transport.h"

#include <memory>
#include <string>
#include <string_view>

namespace quintarel::gui {

inline constexpr std::string_view kClientVersion = "1.0.0";
inline constexpr std::string_view kClientVersionHeader = "X-Client-Version";
inline constexpr std::string_view kApiKeyHeader = "X-API-Key";

// The request decorator of the shared HTTP client: every request that passes it leaves with
// "X-Client-Version: 1.0.0" and "X-API-Key: <key>", replacing any value the request already had, and
// the answer of `wrapped` comes back unchanged.
class versionedTransport final : public HttpTransport {
public:
    versionedTransport(std::shared_ptr<HttpTransport> wrappedTransport, std::string apiKey);

    Result<HttpResponse> send(const HttpRequest& request) override;

    // The transport that really sends the request.
    const std::shared_ptr<HttpTransport> wrapped;

private:
    std::string apiKey_;
};

}  // namespace quintarel::gui
