#include "gui/net/http_clients.h"

#include "gui/net/system_transport.h"
#include "gui/net/versioned_transport.h"

namespace quintarel::gui {

std::shared_ptr<HttpTransport> makeSharedHttpClient(std::string apiKey, std::chrono::milliseconds timeout) {
    return std::make_shared<versionedTransport>(makeSystemTransport(timeout, false), std::move(apiKey));
}

std::shared_ptr<HttpTransport> makePublicIpClient() {
    return makeSystemTransport(std::nullopt, true);
}

}  // namespace quintarel::gui
