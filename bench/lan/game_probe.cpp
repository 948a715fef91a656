// Game-shaped UDP traffic for lan_bench.py, one role per run, the result as one JSON line:
//
//   game_probe echo ADDRESS PORT                     answers every datagram to its sender, until killed
//   game_probe pingpong ADDRESS PORT COUNT SIZE      round trips one after another: p50, p99, p99.9, lost
//   game_probe send ADDRESS PORT RATE SECONDS SIZE   datagrams stamped with the monotonic clock at RATE/s
//   game_probe sink ADDRESS PORT SECONDS             receives them: one-way delay p50, p99, max, RFC 3550
//                                                    jitter, count; ends SECONDS after it started
//
// CLOCK_MONOTONIC is one clock for every network namespace of a machine, so the sink's one-way delays
// are exact when both ends run on the same machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The seconds are widened to 64 bits before the multiplication, so the product does not depend on
// the width of time_t: 2 s and 5 ns give 2'000'000'005.
std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A colon selects IPv6, since a dotted IPv4 address has none. The returned storage is large enough
// for either family, and `size` receives the length of the one filled in, which bind and sendto
// need with it.
sockaddr_storage parse(const char* text, int port, socklen_t& size) {
    sockaddr_storage a{};
    if (std::strchr(text, ':') != nullptr) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, text, &v6->sin6_addr);
        size = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, text, &v4->sin_addr);
        size = sizeof *v4;
    }
    return a;
}

// Takes the family from the parsed address, so each role runs over IPv4 or IPv6 unchanged. A
// failure ends the process with status 1, so callers use the descriptor unchecked.
int openSocket(const sockaddr_storage& a) {
    int fd = ::socket(a.ss_family, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return fd;
}

// Nearest-rank percentile, in the unit of the samples. It sorts the caller's vector in place, so
// arrival order is lost afterwards; no samples give 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // With 10 samples, p = 0.5 gives ceil(5) - 1 = 4, the fifth smallest, and p = 0.99 gives
    // ceil(9.9) - 1 = 9, the largest.
    auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

int echo(const sockaddr_storage& a, socklen_t size) {
    int fd = openSocket(a);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) != 0) {
        std::perror("bind");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is held back in stdio's buffer, and the loop below never returns, so
    // without the flush a parent process would not see the line.
    std::fflush(stdout);
    std::vector<char> buffer(65536);
    for (;;) {
        sockaddr_storage from{};
        // recvfrom overwrites this with the sender's address length, so it has to be reset to the
        // full capacity for each datagram.
        socklen_t fromSize = sizeof from;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n > 0) {
            ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
        }
    }
}

int pingpong(const sockaddr_storage& a, socklen_t size, int count, int bytes) {
    int fd = openSocket(a);
    std::vector<char> out(static_cast<std::size_t>(bytes), 'g');
    std::vector<char> in(65536);
    std::vector<double> rtts;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        // The round number leads the payload, so that an echo can be matched to its round.
        std::memcpy(out.data(), &i, sizeof i);
        std::int64_t sent = nowNs();
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&a), size);
        bool answered = false;
        while (!answered) {
            pollfd waiting{fd, POLLIN, 0};
            // The wait of up to one second starts afresh after each datagram that does not match;
            // a timeout ends the round as lost.
            if (::poll(&waiting, 1, 1000) != 1) {
                break;
            }
            ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            int echoed = -1;
            if (n >= static_cast<ssize_t>(sizeof echoed)) {
                std::memcpy(&echoed, in.data(), sizeof echoed);
            }
            // An echo of round 4 that arrives during round 5 is dropped here instead of being
            // timed as round 5. A datagram too short for a number leaves -1, which matches no
            // round.
            answered = echoed == i;
        }
        if (answered) {
            // Only answered rounds enter the percentiles, in microseconds; lost ones show up in
            // their own count.
            rtts.push_back(static_cast<double>(nowNs() - sent) / 1000.0);
        } else {
            ++lost;
        }
    }
    double p50 = percentile(rtts, 0.5);
    double p99 = percentile(rtts, 0.99);
    double p999 = percentile(rtts, 0.999);
    std::printf("{\"p50_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"lost\": %d}\n", p50, p99, p999, lost);
    return 0;
}

int send(const sockaddr_storage& a, socklen_t size, double rate, double seconds, int bytes) {
    int fd = openSocket(a);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    constexpr std::size_t kBatch = 64;
    std::vector<std::vector<char>> payloads(kBatch, std::vector<char>(static_cast<std::size_t>(bytes), 'g'));
    std::vector<iovec> vectors(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    std::int64_t start = nowNs();
    auto total = static_cast<std::int64_t>(rate * seconds);
    std::int64_t sent = 0;
    std::int64_t refused = 0;
    while (sent < total) {
        std::int64_t now = nowNs();
        // The + 1 makes the first datagram due at time zero: at 1000/s and 2.5 ms after the start,
        // 2 + 1 = 3 are due. After a delay several are due at once, and the loop catches up in
        // batches.
        auto due = std::min(total, static_cast<std::int64_t>(static_cast<double>(now - start) * rate / 1e9) + 1);
        if (due <= sent) {
            // Sleep until the next datagram is due: at 60/s that is most of the time.
            auto next = start + static_cast<std::int64_t>(static_cast<double>(sent) * 1e9 / rate);
            // An absolute wake-up time keeps the loop's own running time from adding up as drift.
            // With 3 sent at 1000/s it is start + 3 ms, when the fourth falls due.
            timespec at{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            continue;
        }
        auto count = static_cast<std::size_t>(std::min<std::int64_t>(due - sent, kBatch));
        // One stamp serves the whole batch, so the time a datagram spends behind others of its
        // batch counts towards its measured delay.
        std::int64_t stamp = nowNs();
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(payloads[i].data(), &stamp, sizeof stamp);
            vectors[i] = {payloads[i].data(), payloads[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&a);
            messages[i].msg_hdr.msg_namelen = size;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
        if (n <= 0) {
            // A full queue: the datagram counts as offered and lost.
            ++refused;
            // Counting it in `sent` moves the loop on instead of retrying, so the printed sent
            // total includes the refused ones.
            n = 1;
        }
        // sendmmsg may take only part of a batch; the remainder is still due and goes out in the
        // next round with a new stamp.
        sent += n;
    }
    std::printf("{\"sent\": %lld, \"refused\": %lld}\n", static_cast<long long>(sent), static_cast<long long>(refused));
    return 0;
}

int sink(const sockaddr_storage& a, socklen_t size, double seconds) {
    int fd = openSocket(a);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), size) != 0) {
        std::perror("bind");
        return 1;
    }
    // Printed only after bind, so a sender started on this line finds the port already open.
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<double> delays;
    std::int64_t end = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    std::vector<char> in(65536);
    double jitter = 0;
    double previous = -1;
    while (nowNs() < end) {
        pollfd waiting{fd, POLLIN, 0};
        // The short timeout lets the outer loop check the end time even when nothing arrives.
        if (::poll(&waiting, 1, 50) != 1) {
            continue;
        }
        // Everything queued, so that a high rate costs one wake-up per burst.
        for (;;) {
            ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
            std::int64_t arrived = nowNs();
            std::int64_t stamp = 0;
            if (n < 0) {
                break;
            }
            if (n < static_cast<ssize_t>(sizeof stamp)) {
                continue;
            }
            std::memcpy(&stamp, in.data(), sizeof stamp);
            double delay = static_cast<double>(arrived - stamp) / 1000.0;
            if (previous >= 0) {
                // A running average that moves by a sixteenth of each new difference: delays of
                // 100, 132 and 132 us give 2, then 1.875. It depends on arrival order, so it is
                // computed here, before percentile sorts the delays.
                jitter += (std::abs(delay - previous) - jitter) / 16;
            }
            previous = delay;
            delays.push_back(delay);
        }
    }
    std::size_t received = delays.size();
    double maximum = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    double p50 = percentile(delays, 0.5);
    double p99 = percentile(delays, 0.99);
    std::printf("{\"received\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"jitter_us\": %.1f}\n",
                received, p50, p99, maximum, jitter);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: game_probe echo|pingpong|send|sink ADDRESS PORT ...\n");
        return 2;
    }
    std::string role = argv[1];
    socklen_t size = 0;
    sockaddr_storage a = parse(argv[2], std::atoi(argv[3]), size);
    if (role == "echo") {
        return echo(a, size);
    }
    // argc includes the program name, so 6 means role, address, port and two more. A known role
    // with the wrong number of arguments falls through to the error at the end.
    if (role == "pingpong" && argc == 6) {
        return pingpong(a, size, std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (role == "send" && argc == 7) {
        return send(a, size, std::atof(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
    }
    if (role == "sink" && argc == 5) {
        return sink(a, size, std::atof(argv[4]));
    }
    std::fprintf(stderr, "game_probe: wrong arguments for %s\n", role.c_str());
    return 2;
}
