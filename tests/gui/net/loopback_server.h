#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace quintarel::gui::testing {

// A cpp-httplib server on 127.0.0.1 and a random port, serving on a thread of its own for the life of
// the object. Register handlers on `http` before calling start().
//
// It answers one request at a time, each on a connection of its own. The packaged cpp-httplib is not
// built with ThreadSanitizer, and several of its workers sharing its function-local statics look like
// races to the sanitizer; with one worker the clients under test stay concurrent and the reports are
// about them alone.
class LoopbackServer {
public:
    LoopbackServer() {
        // cpp-httplib takes ownership of the queue it is handed.
        http.new_task_queue = [] { return new httplib::ThreadPool(1); };
        http.set_keep_alive_max_count(1);
    }
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start() {
        port_ = http.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        if (thread_.joinable()) {
            http.stop();
            thread_.join();
        }
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Server http;

private:
    int port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: bound once without listening, then released.
inline int unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quintarel::gui::testing
