// A load generator for the relay's forwarding rate: over the HTTP API it makes a room with one member
// per flow end, binds each with hellos, runs one handshake per pair, then sends transport datagrams
// of a given size from each pair's first member to its second as fast as it can, and counts what
// arrives. Prints one JSON line: datagrams and Mbit/s received per second. With a train length above
// 1, each send is a train of that many datagrams that the kernel segments (UDP_SEGMENT), as an engine
// sends a run of packets to one peer, and the receivers take trains whole (UDP_GRO).
//
//   QUINTAREL_API_KEY=<key> relay_load HOST HTTP_PORT RELAY_PORT [seconds] [datagram size] [pairs] [train]
#include "common/encoding.h"
#include "common/keys.h"
#include "common/wireguard/mac1.h"
#include "common/wireguard/messages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quintarel;
using Json = nlohmann::json;

constexpr std::size_t kBatch = 64;

struct Member {
    KeyPair keys = generateKeyPair();
    std::string role;
    std::string udpToken;
    int socket = -1;
};

void putIndex(Bytes& datagram, std::size_t offset, std::uint32_t index) {
    for (std::size_t i = 0; i < 4; ++i) {
        datagram[offset + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
}

Bytes handshake(std::uint8_t type, std::uint32_t sender, std::uint32_t receiver, const Key& to) {
    const std::size_t size = type == 1 ? wireguard::kInitiationSize : wireguard::kResponseSize;
    const std::size_t macAt = wireguard::mac1Offset(size);
    Bytes datagram(size, 0x5a);
    datagram[0] = type;
    datagram[1] = datagram[2] = datagram[3] = 0;
    putIndex(datagram, 4, sender);
    if (type == 2) {
        putIndex(datagram, 8, receiver);
    }
    const wireguard::Mac mac = wireguard::mac1Of(wireguard::mac1KeyFor(to), datagram);
    std::copy(mac.begin(), mac.end(), datagram.begin() + static_cast<std::ptrdiff_t>(macAt));
    std::fill(datagram.begin() + static_cast<std::ptrdiff_t>(macAt + mac.size()), datagram.end(), 0);
    return datagram;
}

int udpSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        throw std::runtime_error("socket");
    }
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

Bytes receiveOne(int fd) {
    Bytes buffer(2048);
    const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (size < 0) {
        throw std::runtime_error("nothing arrived through the relay");
    }
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::getenv("QUINTAREL_API_KEY") == nullptr) {
        std::fprintf(stderr,
                     "QUINTAREL_API_KEY=<key> relay_load HOST HTTP_PORT RELAY_PORT [seconds] [size] [pairs] [train]\n");
        return 2;
    }
    const std::string host = argv[1];
    const int httpPort = std::atoi(argv[2]);
    const auto relayPort = static_cast<std::uint16_t>(std::atoi(argv[3]));
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 5;
    const std::size_t size = argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 1452;
    const std::size_t pairs = argc > 6 ? static_cast<std::size_t>(std::atoi(argv[6])) : 2;
    const std::size_t train = argc > 7 ? static_cast<std::size_t>(std::atoi(argv[7])) : 1;

    httplib::Client api(host, httpPort);
    api.set_default_headers({{"X-API-Key", std::getenv("QUINTAREL_API_KEY")}});
    const auto record = [](const Member& member) {
        return Json{{"pubkey", toBase64(member.keys.publicKey)}, {"nombre", "carga"}}.dump();
    };
    std::vector<Member> members(2 * pairs);
    const auto created = api.Post("/crear", record(members[0]), "application/json");
    if (!created || created->status != 200) {
        std::fprintf(stderr, "create failed\n");
        return 1;
    }
    const Json room = Json::parse(created->body);
    const std::string code = room["codigo"];
    members[0].role = "HOST";
    members[0].udpToken = room["udp_token"];
    for (std::size_t i = 1; i < members.size(); ++i) {
        const auto joined = api.Post(("/unirse/" + code).c_str(), record(members[i]), "application/json");
        if (!joined || joined->status != 200) {
            std::fprintf(stderr, "join failed\n");
            return 1;
        }
        members[i].role = "CLIENTE";
        members[i].udpToken = Json::parse(joined->body)["udp_token"];
    }

    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(relayPort);
    inet_pton(AF_INET, host.c_str(), &relay.sin_addr);
    const auto sendTo = [&](int fd, std::span<const std::uint8_t> datagram) {
        ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    };
    for (Member& member : members) {
        member.socket = udpSocket();
        const std::string hello = "Quintarel_HELLO:" + code + ":" + member.role + ":" +
                                  toBase64(member.keys.publicKey) + ":" + member.udpToken;
        for (int i = 0; i < 5; ++i) {
            sendTo(member.socket, std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t p = 0; p < pairs; ++p) {
        const Member& from = members[2 * p];
        const Member& to = members[2 * p + 1];
        const auto index = static_cast<std::uint32_t>(100 + p);
        sendTo(from.socket, handshake(1, index, 0, to.keys.publicKey));
        receiveOne(to.socket);
        sendTo(to.socket, handshake(2, index + 1000, index, from.keys.publicKey));
        receiveOne(from.socket);
    }

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> received{0};
    std::vector<std::jthread> threads;
    for (std::size_t p = 0; p < pairs; ++p) {
        threads.emplace_back([&, p] {
            Bytes datagram(size, 0x77);
            datagram[0] = 4;
            datagram[1] = datagram[2] = datagram[3] = 0;
            putIndex(datagram, 4, static_cast<std::uint32_t>(100 + p + 1000));
            std::vector<mmsghdr> messages(kBatch);
            std::vector<iovec> vectors(kBatch * train, iovec{datagram.data(), datagram.size()});
            struct SegmentNotice {
                alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
            };
            std::vector<SegmentNotice> notices(kBatch);
            for (std::size_t i = 0; i < kBatch; ++i) {
                msghdr& header = messages[i].msg_hdr;
                header.msg_name = &relay;
                header.msg_namelen = sizeof relay;
                header.msg_iov = &vectors[i * train];
                header.msg_iovlen = train;
                if (train > 1) {
                    header.msg_control = notices[i].bytes;
                    header.msg_controllen = sizeof notices[i].bytes;
                    cmsghdr* notice = CMSG_FIRSTHDR(&header);
                    notice->cmsg_level = SOL_UDP;
                    notice->cmsg_type = UDP_SEGMENT;
                    notice->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    const auto segment = static_cast<std::uint16_t>(size);
                    std::memcpy(CMSG_DATA(notice), &segment, sizeof segment);
                }
            }
            while (running) {
                ::sendmmsg(members[2 * p].socket, messages.data(), kBatch, 0);
            }
        });
        threads.emplace_back([&, p] {
            if (train > 1) {
                const int yes = 1;
                ::setsockopt(members[2 * p + 1].socket, SOL_UDP, UDP_GRO, &yes, sizeof yes);
            }
            std::vector<Bytes> buffers(kBatch, Bytes(train > 1 ? 65535 : 2048));
            std::vector<mmsghdr> messages(kBatch);
            std::vector<iovec> vectors(kBatch);
            for (std::size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            timespec wait{0, 200'000'000};
            while (running) {
                const int got = ::recvmmsg(members[2 * p + 1].socket, messages.data(), kBatch, MSG_WAITFORONE, &wait);
                // A train read whole counts each of its datagrams.
                for (int i = 0; i < got; ++i) {
                    received += (messages[static_cast<std::size_t>(i)].msg_len + size - 1) / size;
                }
            }
        });
    }
    // The first second warms up; the rest is measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t before = received;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::uint64_t count = received - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    running = false;
    threads.clear();
    const double rate = static_cast<double>(count) / elapsed;
    std::printf(
        "{\"datagrams_per_second\": %.0f, \"mbit_per_second\": %.1f, \"size\": %zu, \"pairs\": %zu, \"train\": %zu}\n",
        rate, rate * static_cast<double>(size) * 8 / 1e6, size, pairs, train);
    for (const Member& member : members) {
        ::close(member.socket);
    }
    return 0;
}
