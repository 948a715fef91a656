#pragma once

#include "common/result.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quintarel::daemon::linux_backend {

// One UAPI exchange over the device's socket: "set=1\n" with `lines`, or "get=1\n", then an empty
// line; the answer is read up to its closing "errno=N" and empty line. A non-zero N is an error
// ("IPC error N: <meaning>"). One request per connection: a second one is never sent behind a set.
Status uapiSet(const std::filesystem::path& socket, std::string_view lines, std::chrono::milliseconds timeout);
Result<std::string> uapiGet(const std::filesystem::path& socket, std::chrono::milliseconds timeout);

// Splits an answer into its lines before "errno=N" and N. Errors when the closing line is missing.
Result<std::pair<std::string, int>> parseUapiAnswer(std::string_view answer);

}  // namespace quintarel::daemon::linux_backend
