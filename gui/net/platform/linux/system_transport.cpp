#include "gui/net/system_transport.h"

#include "gui/net/curl_transport.h"

namespace quintarel::gui {

std::shared_ptr<HttpTransport> makeSystemTransport(std::optional<std::chrono::milliseconds> timeout,
                                                   bool useSystemProxy) {
    return std::make_shared<CurlTransport>(
        CurlTransportOptions{.timeout = timeout, .useEnvironmentProxy = useSystemProxy});
}

}  // namespace quintarel::gui
