#include "daemon/device_log.h"

#include "common/logger.h"

#include <cstdio>
#include <regex>

namespace quintarel::daemon {

std::string deviceLogLine(std::string_view raw, std::string_view timestamp) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
        raw.remove_suffix(1);
    }
    // "<LEVEL>: (<interface>) <yyyy/mm/dd hh:mm:ss> <message>"
    static const std::regex shape(R"(^([A-Z]+): \([^)]*\) (\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )?)");
    std::string level = "ERROR";
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_search(raw.begin(), raw.end(), match, shape)) {
        level = match[1].str();
        raw.remove_prefix(static_cast<std::size_t>(match.length(0)));
    }
    std::string line = level + ": ";
    line.append(kDeviceLogTag).append(timestamp).append(raw).push_back('\n');
    return line;
}

void logDeviceError(std::string_view message) {
    std::string line = deviceLogLine(message, logTimestamp());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quintarel::daemon
