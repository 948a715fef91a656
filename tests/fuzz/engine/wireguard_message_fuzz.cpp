// Datagrams and TUN packets into an engine with one peer, with and without load.
#include "common/encoding.h"
#include "daemon/wireguard/uapi.h"
#include "tests/fuzz/engine/fuzz_keys.h"

#include <fmt/format.h>

#include <cstdlib>

using namespace quintarel;
using namespace quintarel::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string configuration =
        fmt::format("private_key={}\nlisten_port=51820\npublic_key={}\npreshared_key={}\nendpoint=192.0.2.1:51820\n"
                    "allowed_ip=10.0.0.1/32\nallowed_ip=fd00::/64\n",
                    toHex(fuzzing::kResponderPrivate), toHex(publicKeyOf(fuzzing::kInitiatorPrivate)),
                    toHex(fuzzing::kPresharedKey));
    Engine engine{Engine::Options{}};
    Instant now = Instant{} + std::chrono::hours(1);
    Actions out;
    if (uapiSet(engine, configuration, now, out) != 0) {
        std::abort();
    }
    ByteView input(data, size);
    Endpoint source = *parseEndpoint("192.0.2.1:51820");
    engine.fromNetwork(source, input, now, false, out);
    engine.fromNetwork(source, input, now + std::chrono::seconds(1), true, out);
    engine.fromTun(input, now, out);
    engine.tick(now + std::chrono::seconds(10), out);
    return 0;
}
