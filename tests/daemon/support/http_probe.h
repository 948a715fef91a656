#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quintarel::daemon::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Sends `raw` bytes to 127.0.0.1:`port` (inside network namespace `netns` when given), reads until the
// server closes, and parses the first reply. Status 0 when nothing came back.
HttpReply rawExchange(int port, const std::string& raw, const std::optional<std::string>& netns = std::nullopt);

// One request written byte for byte as given, with "Connection: close"; a body gets Content-Length.
HttpReply httpRequest(int port, std::string_view method, std::string_view target, const HeaderList& headers = {},
                      const std::optional<std::string>& body = std::nullopt,
                      const std::optional<std::string>& netns = std::nullopt);

// Runs `work` on a thread of its own that has entered network namespace `netns`.
void inNetworkNamespace(const std::string& netns, const std::function<void()>& work);

}  // namespace quintarel::daemon::testing
