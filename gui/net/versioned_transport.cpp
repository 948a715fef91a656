#include "gui/net/versioned_transport.h"

namespace quintarel::gui {

versionedTransport::versionedTransport(std::shared_ptr<HttpTransport> wrappedTransport, std::string apiKey)
    : wrapped(std::move(wrappedTransport)), apiKey_(std::move(apiKey)) {}

Result<HttpResponse> versionedTransport::send(const HttpRequest& request) {
    HttpRequest versioned = request;
    versioned.headers.set(kClientVersionHeader, kClientVersion);
    versioned.headers.set(kApiKeyHeader, apiKey_);
    return wrapped->send(versioned);
}

}  // namespace quintarel::gui
