#include "gui/net/system_transport.h"

#include "gui/net/platform/windows/winhttp_transport.h"

namespace quintarel::gui {

std::shared_ptr<HttpTransport> makeSystemTransport(std::optional<std::chrono::milliseconds> timeout,
                                                   bool useSystemProxy) {
    return std::make_shared<WinHttpTransport>(WinHttpTransportOptions{.timeout = timeout, .useSystemProxy = useSystemProxy});
}

}  // namespace quintarel::gui
