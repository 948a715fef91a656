#include "gui/shell/stoppable_input.h"

#include "common/logger.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quintarel::gui {

struct StoppableInput::Impl {
    int fd = 0;
    int signals = -1;
    sigset_t previousMask{};
    std::string buffer;
    bool ended = false;
};

StoppableInput::StoppableInput(int fd) : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    // Blocked, the signals wait for signalfd instead of ending the process at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &impl_->previousMask);
    impl_->signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (impl_->signals < 0) {
        logf("[WARN] No se pueden atender las señales de cierre: {}", std::strerror(errno));
        pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
    }
}

StoppableInput::~StoppableInput() {
    if (impl_->signals >= 0) {
        ::close(impl_->signals);
        pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
    }
}

std::optional<std::string> StoppableInput::next() {
    Impl& in = *impl_;
    while (true) {
        if (auto newline = in.buffer.find('\n'); newline != std::string::npos) {
            std::string line = in.buffer.substr(0, newline);
            in.buffer.erase(0, newline + 1);
            return line;
        }
        if (in.ended) {
            if (in.buffer.empty()) {
                return std::nullopt;
            }
            return std::exchange(in.buffer, {});
        }
        std::array<pollfd, 2> watched{pollfd{in.fd, POLLIN, 0}, pollfd{in.signals, POLLIN, 0}};
        if (::poll(watched.data(), in.signals >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            logf("[ERROR] No se puede leer la entrada: {}", std::strerror(errno));
            return std::nullopt;
        }
        if (in.signals >= 0 && (watched[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(in.signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                logf("[INFO] Señal SIG{} recibida: cerrando la sesión y saliendo",
                     sigabbrev_np(static_cast<int>(info.ssi_signo)));
                in.buffer.clear();
                in.ended = true;
                return std::nullopt;
            }
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::array<char, 4096> chunk{};
            ssize_t n = ::read(in.fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                in.ended = true;
            } else {
                in.buffer.append(chunk.data(), static_cast<std::size_t>(n));
            }
        }
    }
}

}  // namespace quintarel::gui
