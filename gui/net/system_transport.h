#pragma once

#include "gui/net/http_transport.h"

#include <chrono>
#include <memory>
#include <optional>

namespace quintarel::gui {

// The system's HTTP client as an HttpTransport: libcurl on Linux, WinHTTP on Windows. `timeout` limits
// each whole exchange (none: no limit); `useSystemProxy` takes the proxy the system is set up with (the
// environment's variables on Linux, the system's settings on Windows), else every request connects
// directly.
std::shared_ptr<HttpTransport> makeSystemTransport(std::optional<std::chrono::milliseconds> timeout,
                                                   bool useSystemProxy);

}  // namespace quintarel::gui
