// How long "/up" takes until the tunnel is ready (adapter, wireguard-go, UAPI, MTU, firewall,
// address), against "/ping" on the same daemon as the baseline. Needs root: the daemon runs in a
// network namespace of its own.
#include "common/encoding.h"
#include "common/keys.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>

namespace {

using namespace quintarel;
using namespace quintarel::daemon::testing;

struct Daemon {
    NetworkNamespace netns{"qd-bench"};
    DaemonProcess process{netns.name(), "qd-bench"};
    std::string token;

    Daemon() {
        process.start();
        if (!process.waitUntilServing()) {
            throw std::runtime_error("daemon did not start: " + process.output());
        }
        token = process.token();
    }
    ~Daemon() { process.stop(SIGTERM); }

    int post(std::string_view path, const std::optional<std::string>& body = std::nullopt) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", token}}, body, netns.name()).status;
    }
};

Daemon& daemon() {
    static auto instance = std::make_unique<Daemon>();
    return *instance;
}

void BM_Up(benchmark::State& state) {
    std::string body =
        R"({"virtual_ip":"10.99.0.2","private_key":")" + toHex(generateKeyPair().privateKey) + R"("})";
    for (auto _ : state) {
        if (daemon().post("/up", body) != 200) {
            state.SkipWithError("/up failed");
            break;
        }
    }
    daemon().post("/down");
}
BENCHMARK(BM_Up)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_Ping(benchmark::State& state) {
    for (auto _ : state) {
        if (httpRequest(51400, "GET", "/ping", {}, {}, daemon().netns.name()).status != 200) {
            state.SkipWithError("/ping failed");
            break;
        }
    }
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!runningAsRoot()) {
        std::fprintf(stderr, "daemon_up_bench needs root (network namespaces, TUN adapters)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
