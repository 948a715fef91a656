#pragma once

#include "gui/net/http_transport.h"

#include <chrono>
#include <memory>
#include <string>

namespace quintarel::gui {

// Overall limit of one request of the shared HTTP client.
inline constexpr std::chrono::milliseconds kSharedClientTimeout{10'000};

// The shared HTTP client of the session client (coordination service and daemon): a
// versionedTransport carrying `apiKey` around the system's direct HTTP client (no proxy from the
// system) limited to `timeout` per request. Safe for concurrent requests.
std::shared_ptr<HttpTransport> makeSharedHttpClient(std::string apiKey,
                                                    std::chrono::milliseconds timeout = kSharedClientTimeout);

// The client of the public-IP lookup: no overall limit, the system's proxy, neither of the two
// headers of the shared client.
std::shared_ptr<HttpTransport> makePublicIpClient();

}  // namespace quintarel::gui
