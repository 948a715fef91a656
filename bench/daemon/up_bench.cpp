// How long "/up" takes until the tunnel is ready (adapter, device, configuration, MTU, firewall,
// address), against "/ping" on the same daemon as the baseline, and the memory the tunnel holds with
// 10 peers: for the daemon's own engine and for the wireguard-go backend in one run. Needs root: each
// daemon runs in a network namespace of its own.
#include "common/encoding.h"
#include "common/keys.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

using namespace quintarel;
using namespace quintarel::daemon::testing;

struct Daemon {
    NetworkNamespace netns{"qd-bench"};
    DaemonProcess process{netns.name(), "qd-bench"};
    std::string token;

    explicit Daemon(const std::string& backend) {
        process.start({"QUINTAREL_WIREGUARD=" + backend});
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

Daemon& daemon(const std::string& backend) {
    static std::map<std::string, std::unique_ptr<Daemon>> instances;
    auto& instance = instances[backend];
    if (!instance) {
        instance = std::make_unique<Daemon>(backend);
    }
    return *instance;
}

std::string upBody() {
    return R"({"virtual_ip":"10.99.0.2","private_key":")" + toHex(generateKeyPair().privateKey) + R"("})";
}

// Resident memory of a process and of its children (the wireguard-go process), in KiB.
long residentKiB(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            total = std::stol(line.substr(6));
        }
    }
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid, pid));
    for (pid_t child; children >> child;) {
        total += residentKiB(child);
    }
    return total;
}

void BM_Up(benchmark::State& state, const std::string& backend) {
    std::string body = upBody();
    Daemon& d = daemon(backend);
    for (auto _ : state) {
        if (d.post("/up", body) != 200) {
            state.SkipWithError("/up failed");
            break;
        }
    }
    d.post("/down");
}
BENCHMARK_CAPTURE(BM_Up, engine, std::string("engine"))->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(BM_Up, wireguard_go, std::string("wireguard-go"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

// The tunnel up with 10 peers; the counter is the resident memory of the daemon and its children.
void BM_MemoryWith10Peers(benchmark::State& state, const std::string& backend) {
    Daemon& d = daemon(backend);
    for (auto _ : state) {
        if (d.post("/up", upBody()) != 200) {
            state.SkipWithError("/up failed");
            break;
        }
        for (int i = 0; i < 10; ++i) {
            d.post("/add_peer", fmt::format(R"({{"public_key":"{}","endpoint":"192.0.2.{}:51820","virtual_ip":"10.99.0.{}"}})",
                                            toBase64(generateKeyPair().publicKey), i + 1, i + 10));
        }
    }
    state.counters["rss_KiB"] = static_cast<double>(residentKiB(d.process.pid()));
    d.post("/down");
}
BENCHMARK_CAPTURE(BM_MemoryWith10Peers, engine, std::string("engine"))->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_MemoryWith10Peers, wireguard_go, std::string("wireguard-go"))->Iterations(1)->UseRealTime();

void BM_Ping(benchmark::State& state) {
    Daemon& d = daemon("engine");
    for (auto _ : state) {
        if (httpRequest(51400, "GET", "/ping", {}, {}, d.netns.name()).status != 200) {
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
