#include "common/encoding.h"
#include "daemon/wireguard/uapi.h"
#include "tests/fuzz/engine/fuzz_keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quintarel::wireguard {
namespace {

// The seed initiation of the datagram fuzz target is built by tests/fuzz/engine/make_seeds.py with
// Python's cryptography, apart from this code: the engine must take it as a valid handshake.
TEST(IndependentInitiation, EngineAnswersAnInitiationBuiltElsewhere) {
    std::ifstream file(QUINTAREL_FUZZ_CORPUS "/wireguard_message_fuzz/initiation", std::ios::binary);
    std::vector<std::uint8_t> initiation{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(initiation.size(), kInitiationSize);

    Engine engine{Engine::Options{}};
    Instant now{};
    Actions out;
    ASSERT_TRUE(uapiSet(engine,
                        fmt::format("private_key={}\npublic_key={}\npreshared_key={}\nallowed_ip=10.0.0.1/32\n",
                                    toHex(fuzzing::kResponderPrivate), toHex(publicKeyOf(fuzzing::kInitiatorPrivate)),
                                    toHex(fuzzing::kPresharedKey)),
                        now, out));
    Endpoint source = *parseEndpoint("192.0.2.1:51820");
    engine.fromNetwork(source, initiation, now, false, out);
    ASSERT_EQ(out.datagrams.size(), 1u);
    auto response = parseResponse(out.datagrams[0].bytes);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->receiver, 0x01020304u);
    EXPECT_EQ(out.datagrams[0].destination, source);
}

}  // namespace
}  // namespace quintarel::wireguard
