// Two daemons on their own engine, each in a network namespace made by the test and joined by a veth
// pair, with the TUN offloads on or off at either end: TCP streams and UDP datagrams (single ones and
// segmented trains, odd sizes) over IPv4 and IPv6 inside the tunnel arrive intact. The receiving
// stack checks every checksum, and the test every byte.
#include "common/encoding.h"
#include "common/keys.h"
#include "daemon/platform/linux/process.h"
#include "tests/daemon/support/daemon_process.h"
#include "tests/daemon/support/http_probe.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace quintarel::daemon {
namespace {

using namespace quintarel::daemon::testing;

// The test parameter. The sender is daemon 0 and the receiver daemon 1; SetUp turns each flag into
// that daemon's QUINTAREL_TUN_OFFLOADS setting.
struct Ends {
    bool senderOffloads;
    bool receiverOffloads;
};

// The product alone repeats every 256 bytes; the shifted term adds one for each 2048 bytes, so
// moved or swapped blocks show. Bytes 0 and 256 are both 0, but byte 2048 is 1. The whole pattern
// repeats after 524288 bytes.
std::uint8_t patternByte(std::size_t i) {
    return static_cast<std::uint8_t>(i * 7 + (i >> 11));
}

// A colon marks the text as IPv6, as in "fd99::2"; anything else is read as IPv4. The storage has
// room for both and starts zeroed.
sockaddr_storage address(const std::string& text, std::uint16_t port) {
    sockaddr_storage storage{};
    if (text.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    }
    return storage;
}

// Gives the size of the address type actually stored, not of the larger storage around it.
socklen_t sizeOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Twenty seconds for each blocking call, so lost data ends in an error the test can report and not
// in a hang.
void setTimeout(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

class EnginePairTest : public ::testing::TestWithParam<Ends> {
protected:
    // Builds the whole path from the outside in: namespaces, the veth cable between them, one
    // daemon and tunnel at each end, then the peers. It ends only when a ping has crossed the
    // tunnel, so the tests start with a working session.
    void SetUp() override {
        if (!runningAsRoot() || !linux_backend::findProgram("wg")) {
            GTEST_SKIP() << "needs root for network namespaces and TUN adapters, and wg";
        }
        for (int i = 0; i < 2; ++i) {
            netns_[i] = std::make_unique<NetworkNamespace>("qd-pair");
        }
        // Linux interface names have at most 15 characters: 13 from the namespace name plus "va"
        // or "vb" just fit.
        std::string veth = netns_[0]->name().substr(0, 13);
        mustRun({"ip", "link", "add", veth + "va", "type", "veth", "peer", "name", veth + "vb"});
        const bool offloads[2] = {GetParam().senderOffloads, GetParam().receiverOffloads};
        for (int i = 0; i < 2; ++i) {
            std::string link = veth + (i == 0 ? "va" : "vb");
            // Moved before it is configured, because an interface loses its addresses and goes
            // down when it changes namespace.
            mustRun({"ip", "link", "set", link, "netns", netns_[i]->name()});
            ASSERT_TRUE(netns_[i]->run({"ip", "addr", "add", fmt::format("10.202.0.{}/24", i + 1), "dev", link}));
            ASSERT_TRUE(netns_[i]->run({"ip", "link", "set", link, "up"}));
            daemons_[i] = std::make_unique<DaemonProcess>(netns_[i]->name(), "qd-pair");
            daemons_[i]->start({fmt::format("QUINTAREL_TUN_OFFLOADS={}", offloads[i] ? "on" : "off")});
            ASSERT_TRUE(daemons_[i]->waitUntilServing()) << daemons_[i]->output();
            auto up = call(i, "/up",
                           fmt::format(R"({{"virtual_ip":"10.99.0.{}","private_key":"{}"}})", i + 1,
                                       toHex(keys_[i].privateKey)));
            ASSERT_EQ(up.status, 200) << up.body << daemons_[i]->output();
        }
        // A second loop, so that both tunnels are up before either gets its peer. The peer's
        // endpoint is its veth address, while its virtual address is the one inside the tunnel.
        for (int i = 0; i < 2; ++i) {
            int other = 1 - i;
            auto peer =
                call(i, "/add_peer",
                     fmt::format(R"({{"public_key":"{}","endpoint":"10.202.0.{}:51820","virtual_ip":"10.99.0.{}"}})",
                                 toBase64(keys_[other].publicKey), other + 1, other + 1));
            ASSERT_EQ(peer.status, 200) << peer.body;
            // IPv6 inside the tunnel as well: an address on the adapter and the peer's among its allowed IPs.
            inDaemon(i, {"wg", "set", "Quintarel-LAN", "peer", toBase64(keys_[other].publicKey), "allowed-ips",
                         fmt::format("10.99.0.{}/32,fd99::{}/128", other + 1, other + 1)});
            // "nodad" skips duplicate address detection, so the address can be used at once.
            inDaemon(i,
                     {"ip", "-6", "addr", "add", fmt::format("fd99::{}/64", i + 1), "dev", "Quintarel-LAN", "nodad"});
            // The room's firewall keeps IPv6 off the adapter; this test lets it in.
            ASSERT_TRUE(netns_[i]->run({"nft", "insert", "rule", "inet", "quintarel", "input", "iifname",
                                        "Quintarel-LAN", "meta", "nfproto", "ipv6", "accept"}));
        }
        bool answered = false;
        // The first packets may be lost while the handshake runs, so up to 20 pings are tried with
        // one second each. One reply proves that both directions work.
        for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
            answered = netns_[0]->run({"ping", "-c", "1", "-W", "1", "10.99.0.2"}).has_value();
        }
        ASSERT_TRUE(answered) << daemons_[0]->output() << daemons_[1]->output();
    }

    // Each daemon ends before the namespace it runs in; the pointers may still be null after a
    // skipped SetUp.
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            daemons_[i].reset();
            netns_[i].reset();
        }
    }

    HttpReply call(int i, std::string_view path, const std::string& body) {
        return httpRequest(51400, "POST", path, {{"X-Quintarel-Token", daemons_[i]->token()}}, body, netns_[i]->name());
    }

    // Enters the mount and network namespaces of daemon i, where wg finds its control socket. argv
    // is a copy, so the prefix does not reach the caller.
    void inDaemon(int i, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(daemons_[i]->pid()), "-m", "-n"});
        mustRun(argv);
    }

    // A socket made inside namespace `i`.
    int socketIn(int i, int family, int type) {
        int fd = -1;
        // A socket stays in the namespace it was created in, so it can be used afterwards from any
        // thread without entering the namespace again.
        inNetworkNamespace(netns_[i]->name(), [&] { fd = ::socket(family, type | SOCK_CLOEXEC, 0); });
        setTimeout(fd);
        return fd;
    }

    // `total` bytes over one TCP connection from the first member to the second, written in large
    // pieces so that the kernel hands the adapter large packets; the bytes the receiver got, or an
    // empty text when they arrived whole and unchanged.
    std::string tcpMismatch(const std::string& to, std::size_t total) {
        // The same address serves as the listener's bind address and the sender's target, since it
        // belongs to the adapter of member 1.
        sockaddr_storage target = address(to, 5300);
        int listener = socketIn(1, target.ss_family, SOCK_STREAM);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&target), sizeOf(target)) != 0 || ::listen(listener, 1) != 0) {
            ::close(listener);
            return fmt::format("listen on {}: {}", to, std::strerror(errno));
        }
        // Sending needs its own thread, as the stream is far larger than the socket buffers and
        // someone must read at the same time. The lambda uses locals by reference, so the thread
        // has to be joined before the method returns.
        std::thread sender([&] {
            int fd = socketIn(0, target.ss_family, SOCK_STREAM);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeOf(target)) == 0) {
                std::vector<std::uint8_t> piece(65536);
                for (std::size_t sent = 0; sent < total;) {
                    std::size_t n = std::min(piece.size(), total - sent);
                    for (std::size_t i = 0; i < n; ++i) {
                        piece[i] = patternByte(sent + i);
                    }
                    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE
                    // that would end the test program.
                    ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
                    if (w <= 0) {
                        break;
                    }
                    // send may take only a part. The next piece is built from the new position, so
                    // the pattern continues without a gap.
                    sent += static_cast<std::size_t>(w);
                }
            }
            ::close(fd);
        });
        std::string mismatch;
        // The timeout set in socketIn also limits accept, so a connection that is not made ends up
        // as a message.
        int conn = ::accept(listener, nullptr, nullptr);
        std::size_t received = 0;
        if (conn < 0) {
            mismatch = fmt::format("no connection: {}", std::strerror(errno));
        } else {
            setTimeout(conn);
            std::vector<std::uint8_t> buffer(65536);
            for (;;) {
                ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
                // 0 is the end of the stream after the sender closed, a negative value an error or
                // the timeout. Both end the loop, and the byte count below tells whether anything
                // is missing.
                if (n <= 0) {
                    break;
                }
                // Comparing stops at the first difference, but reading goes on so that the sender
                // can finish.
                for (ssize_t i = 0; i < n && mismatch.empty(); ++i) {
                    if (buffer[static_cast<std::size_t>(i)] != patternByte(received + static_cast<std::size_t>(i))) {
                        mismatch = fmt::format("byte {} differs", received + static_cast<std::size_t>(i));
                    }
                }
                received += static_cast<std::size_t>(n);
            }
            ::close(conn);
        }
        sender.join();
        ::close(listener);
        if (mismatch.empty() && received != total) {
            mismatch = fmt::format("{} of {} bytes arrived", received, total);
        }
        return mismatch;
    }

    // Index 0 is the sending member and index 1 the receiving one, in all three arrays.
    std::unique_ptr<NetworkNamespace> netns_[2];
    std::unique_ptr<DaemonProcess> daemons_[2];
    KeyPair keys_[2] = {generateKeyPair(), generateKeyPair()};
};

// 8 MiB and 4 MiB are sent in pieces of 64 KiB, 128 and 64 of them when each is taken whole.
TEST_P(EnginePairTest, TcpArrivesIntact) {
    EXPECT_EQ(tcpMismatch("10.99.0.2", 8 << 20), "") << "IPv4";
    EXPECT_EQ(tcpMismatch("fd99::2", 4 << 20), "") << "IPv6";
    // The stream could arrive intact with the wrong setting, so the sender's log must confirm the
    // mode in use.
    std::string sender = daemons_[0]->output();
    EXPECT_NE(sender.find(GetParam().senderOffloads ? "TUN adapter offloads: checksums, TCP and UDP segmentation"
                                                    : "TUN adapter without offloads"),
              std::string::npos)
        << sender;
}

TEST_P(EnginePairTest, UdpDatagramsAndTrainsArriveIntact) {
    // Each send: the datagram size and how many of that size, with a shorter last one where
    // `last` is set; more than one goes as a segmented train (UDP_SEGMENT).
    struct Send {
        std::size_t size;
        std::size_t count;
        std::size_t last;
    };
    // {1200, 7, 333} means six datagrams of 1200 bytes and one of 333, sent as one train of 7533
    // bytes. All eight entries make 68 datagrams with 27432 bytes.
    const std::vector<Send> sends = {{1, 1, 0},      {1300, 1, 0}, {777, 1, 0},  {1000, 10, 0},
                                     {1200, 7, 333}, {99, 40, 17}, {1301, 3, 0}, {8, 5, 0}};
    for (const char* to : {"10.99.0.2", "fd99::2"}) {
        SCOPED_TRACE(to);
        sockaddr_storage target = address(to, 5301);
        int receiver = socketIn(1, target.ss_family, SOCK_DGRAM);
        ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&target), sizeOf(target)), 0) << std::strerror(errno);
        int sender = socketIn(0, target.ss_family, SOCK_DGRAM);
        std::vector<std::vector<std::uint8_t>> expected;
        for (const Send& send : sends) {
            std::vector<std::uint8_t> train;
            for (std::size_t i = 0; i < send.count; ++i) {
                std::size_t size = i + 1 == send.count && send.last != 0 ? send.last : send.size;
                std::vector<std::uint8_t> datagram(size);
                for (std::size_t b = 0; b < size; ++b) {
                    // Each datagram starts 131 places further in the pattern, so two in swapped
                    // order differ: the first begins with 0, the second with 149.
                    datagram[b] = patternByte(expected.size() * 131 + b);
                }
                train.insert(train.end(), datagram.begin(), datagram.end());
                expected.push_back(std::move(datagram));
            }
            if (send.count > 1) {
                int segment = static_cast<int>(send.size);
                // With UDP_SEGMENT set, one sendto hands over the whole train and it is cut into
                // datagrams of this size; only the last may be shorter.
                ASSERT_EQ(::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
            }
            ASSERT_EQ(::sendto(sender, train.data(), train.size(), 0, reinterpret_cast<sockaddr*>(&target),
                               sizeOf(target)),
                      static_cast<ssize_t>(train.size()))
                << std::strerror(errno);
            // Zero switches segmentation off again, so the setting does not carry over to the next
            // entry.
            int none = 0;
            ::setsockopt(sender, SOL_UDP, UDP_SEGMENT, &none, sizeof none);
        }
        std::vector<std::vector<std::uint8_t>> received;
        std::vector<std::uint8_t> buffer(65536);
        // Reading starts only after everything is sent, so the receiver's socket buffer must hold
        // all of it; keep that in mind when adding entries.
        while (received.size() < expected.size()) {
            ssize_t n = ::recv(receiver, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                break;
            }
            // One recv returns one datagram, so storing them apart also checks that the boundaries
            // were kept.
            received.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        ::close(sender);
        ::close(receiver);
        // Stops the test on a wrong count, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(received.size(), expected.size()) << "every datagram";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Compares with == inside EXPECT_TRUE, so a failure names the datagram and does not
            // print all its bytes.
            EXPECT_TRUE(received[i] == expected[i]) << "datagram " << i << " whole and in order";
        }
    }
}

// Three combinations, each with offloads on at one end at least.
INSTANTIATE_TEST_SUITE_P(Offloads, EnginePairTest,
                         ::testing::Values(Ends{true, true}, Ends{true, false}, Ends{false, true}),
                         [](const auto& ends) {
                             // Gives names such as "SenderOnReceiverOff", made of letters only, as
                             // gtest requires.
                             return fmt::format("Sender{}Receiver{}", ends.param.senderOffloads ? "On" : "Off",
                                                ends.param.receiverOffloads ? "On" : "Off");
                         });

}  // namespace
}  // namespace quintarel::daemon
