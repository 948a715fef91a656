#include "gui/shell/stoppable_input.h"

#include "common/logger.h"
#include "common/platform/windows/wide_text.h"
#include "gui/platform/windows/console_control.h"

#include <windows.h>
#include <io.h>

#include <array>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace quintarel::gui {

namespace {

// The console's stop request reaches the reader through an event named after the process: a console
// control handler is a bare function on a thread of the system's, and the name is how it finds the
// event without any shared variable.
std::wstring stopEventName() {
    return L"Local\\orvik-gui-stop-" + std::to_wstring(::GetCurrentProcessId());
}

BOOL WINAPI onConsoleControl(DWORD type) {
    if (!windows::isStopEvent(type)) {
        return FALSE;
    }
    if (HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName().c_str()); stop != nullptr) {
        ::SetEvent(stop);
        ::CloseHandle(stop);
    }
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process as soon as this returns; waiting lets the shell end the session
        // first, until the process exits by itself or the system's own limit runs out.
        ::Sleep(INFINITE);
    }
    return TRUE;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// What the reading thread hands over; shared with it, because a read that never returns keeps the
// thread after the reader has gone.
struct Incoming {
    std::mutex mu;
    std::string buffer;
    bool ended = false;
    UniqueHandle arrived;  // auto-reset: set after each chunk and at the end
};

void readAll(const UniqueHandle& input, const std::shared_ptr<Incoming>& incoming) {
    std::array<char, 4096> chunk{};
    while (true) {
        DWORD count = 0;
        const bool read = ::ReadFile(input.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &count, nullptr) != FALSE;
        std::lock_guard lock(incoming->mu);
        // A closed pipe reports an error and a console's end of input zero bytes; both end the input.
        if (!read || count == 0) {
            incoming->ended = true;
            ::SetEvent(incoming->arrived.get());
            return;
        }
        incoming->buffer.append(chunk.data(), count);
        ::SetEvent(incoming->arrived.get());
    }
}

}  // namespace

struct StoppableInput::Impl {
    std::shared_ptr<Incoming> incoming = std::make_shared<Incoming>();
    UniqueHandle stop;
    std::thread reader;
    std::string pending;
    bool ended = false;
    bool handlerSet = false;
};

StoppableInput::StoppableInput(int fd) : impl_(std::make_unique<Impl>()) {
    Impl& in = *impl_;
    in.incoming->arrived.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    in.stop.reset(::CreateEventW(nullptr, TRUE, FALSE, stopEventName().c_str()));
    if (!in.stop) {
        logf("[WARN] No se pueden atender las señales de cierre: {}", quintarel::windows::errorText(::GetLastError()));
    } else {
        in.handlerSet = ::SetConsoleCtrlHandler(onConsoleControl, TRUE) != FALSE;
    }
    // The reading thread owns a handle of its own: a thread left waiting after the reader has gone
    // must never read from whatever a closed descriptor's handle number names next.
    const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    HANDLE own = nullptr;
    if (input == INVALID_HANDLE_VALUE || !in.incoming->arrived ||
        ::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &own, 0, FALSE,
                          DUPLICATE_SAME_ACCESS) == FALSE) {
        logf("[ERROR] No se puede leer la entrada: descriptor {} no válido", fd);
        in.ended = true;
        return;
    }
    in.reader = std::thread([handle = UniqueHandle(own), incoming = in.incoming] { readAll(handle, incoming); });
}

StoppableInput::~StoppableInput() {
    Impl& in = *impl_;
    if (in.handlerSet) {
        ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    }
    if (in.reader.joinable()) {
        bool finished = false;
        {
            std::lock_guard lock(in.incoming->mu);
            finished = in.incoming->ended;
        }
        if (finished) {
            in.reader.join();
        } else {
            // A read of a console or pipe that nobody closes may never return (a stop came first); the
            // thread ends with the process and keeps only the state it shares.
            in.reader.detach();
        }
    }
}

std::optional<std::string> StoppableInput::next() {
    Impl& in = *impl_;
    while (true) {
        if (auto newline = in.pending.find('\n'); newline != std::string::npos) {
            std::string line = in.pending.substr(0, newline);
            in.pending.erase(0, newline + 1);
            // A console or a Windows program ends its lines with CR LF.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (in.ended) {
            if (in.pending.empty()) {
                return std::nullopt;
            }
            return std::exchange(in.pending, {});
        }
        {
            std::lock_guard lock(in.incoming->mu);
            in.pending += std::exchange(in.incoming->buffer, {});
            if (in.incoming->ended) {
                in.ended = true;
            }
        }
        if (in.ended || in.pending.find('\n') != std::string::npos) {
            continue;
        }
        std::array<HANDLE, 2> waited{in.incoming->arrived.get(), in.stop.get()};
        const DWORD count = in.stop ? 2 : 1;
        const DWORD woke = ::WaitForMultipleObjects(count, waited.data(), FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 1) {
            logf("[INFO] Cierre pedido desde la consola: cerrando la sesión y saliendo");
            in.pending.clear();
            in.ended = true;
            return std::nullopt;
        }
        if (woke != WAIT_OBJECT_0) {
            logf("[ERROR] No se puede leer la entrada: {}", quintarel::windows::errorText(::GetLastError()));
            return std::nullopt;
        }
    }
}

}  // namespace quintarel::gui
