// UAPI "set" text into a blank engine, then the "get" listing of whatever it accepted.
#include "daemon/wireguard/uapi.h"

#include <cstdlib>
#include <string>
#include <string_view>

using namespace quintarel::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Engine engine{Engine::Options{}};
    Actions out;
    quintarel::Instant now{};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    int result = uapiErrno(uapiSet(engine, text, now, out));
    if (result > 0) {
        std::abort();
    }
    // Whatever "get" lists, but for the statistics, must be accepted again by "set".
    std::string listing = uapiGet(engine);
    std::string settable;
    for (std::size_t at = 0; at < listing.size();) {
        std::size_t end = listing.find('\n', at) + 1;
        std::string_view line(listing.data() + at, end - at);
        if (!line.starts_with("last_handshake_time_") && !line.starts_with("tx_bytes=") &&
            !line.starts_with("rx_bytes=")) {
            settable.append(line);
        }
        at = end;
    }
    Engine copy{Engine::Options{}};
    if (!uapiSet(copy, settable, now, out) || uapiGet(copy) != listing) {
        std::abort();
    }
    engine.start(now, out);
    return 0;
}
