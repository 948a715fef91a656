#include "gui/net/http_clients.h"

#include "gui/net/curl_transport.h"
#include "gui/net/versioned_transport.h"

namespace quintarel::gui {

std::shared_ptr<HttpTransport> makeSharedHttpClient(std::string apiKey, std::chrono::milliseconds timeout) {
    auto direct = std::make_shared<CurlTransport>(CurlTransportOptions{.timeout = timeout, .useEnvironmentProxy = false});
    return std::make_shared<versionedTransport>(std::move(direct), std::move(apiKey));
}

std::shared_ptr<HttpTransport> makePublicIpClient() {
    return std::make_shared<CurlTransport>(CurlTransportOptions{.timeout = std::nullopt, .useEnvironmentProxy = true});
}

}  // namespace quintarel::gui
