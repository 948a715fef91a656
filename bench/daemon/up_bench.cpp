// How long "/up" takes until the tunnel is ready (adapter, device, configuration, MTU, firewall,
// address), against "/ping" on the same daemon as the baseline, and the memory the tunnel holds with
// 10 peers: for the daemon's own engine and for the wireguard-go backend in one run. Then "/ping" and
// the daemon's memory while local users flood the control API with header lines. Needs root: each
// daemon runs in a network namespace of its own.
#include "common/encoding.h"
#include "common/keys.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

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

std::map<std::string, std::unique_ptr<Daemon>>& daemons() {
    static std::map<std::string, std::unique_ptr<Daemon>> instances;
    return instances;
}

Daemon& daemon(const std::string& backend) {
    auto& instance = daemons()[backend];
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

// Connections that send `headBytes` of header lines and then stall, as a local user flooding the
// control API would: 16 from each of 3 users (each user's whole share), 48 of the table's 64.
// Opened inside the daemon's namespace.
std::vector<int> openHeaderFlood(const std::string& netns, std::size_t headBytes) {
    std::string head = "POST /up HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; head.size() < headBytes; ++i) {
        head += fmt::format("X-Flood-{}: {}\r\n", i, std::string(40, 'v'));
    }
    std::vector<int> sockets;
    for (uid_t user : {65534u, 65533u, 65532u}) {
        inNetworkNamespace(netns, [&] {
            // The sockets this thread opens belong to `user`: the daemon counts connections per user.
            ::setfsuid(user);
            for (int i = 0; i < 16; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(51400);
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                }
                sockets.push_back(fd);
            }
        });
    }
    return sockets;
}

// "/ping" while flooding connections hold their users' shares of the table, each with a head of
// `state.range(0)` KiB (past the 32 KiB limit a head gets 431 and its connection closes); the
// counters are the daemon's resident memory before and during the flood and the flooding
// connections the daemon still holds.
void BM_PingDuringHeaderFlood(benchmark::State& state) {
    Daemon& d = daemon("engine");
    const long before = residentKiB(d.process.pid());
    const auto headBytes = static_cast<std::size_t>(state.range(0)) * 1024;
    std::vector<int> flood = openHeaderFlood(d.netns.name(), headBytes);
    for (auto _ : state) {
        if (httpRequest(51400, "GET", "/ping", {}, {}, d.netns.name()).status != 200) {
            state.SkipWithError("/ping failed during the flood");
            break;
        }
    }
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_flood_KiB"] = static_cast<double>(residentKiB(d.process.pid()));
    std::size_t held = 0;
    for (int fd : flood) {
        pollfd entry{fd, POLLRDHUP, 0};
        held += ::poll(&entry, 1, 0) == 0 ? 1 : 0;
        ::close(fd);
    }
    state.counters["flood_held"] = static_cast<double>(held);
}
// Fewer runs than the table's request deadline (10 s) allows.
BENCHMARK(BM_PingDuringHeaderFlood)
    ->Arg(4)
    ->Arg(12)
    ->Arg(40)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!runningAsRoot()) {
        std::fprintf(stderr, "daemon_up_bench needs root (network namespaces, TUN adapters)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Before the exit's destructors: stopping uses the command runner, itself a static.
    daemons().clear();
    return 0;
}
