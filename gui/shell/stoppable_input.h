#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quintarel::gui {

// The lines of an input descriptor (standard input for the headless shell) until it ends or the process
// is asked to stop, which ends the input as its end would, so the shell ends the session before the
// process exits. On Linux the stop is SIGTERM, SIGINT or SIGHUP; those signals are blocked on the
// thread that makes the reader and on every thread it starts later, so make it on the main thread
// before any other thread exists. On Windows it is Ctrl+C, Ctrl+Break, closing the console, signing
// out or shutting down; the input is read on a thread of the reader's own.
class StoppableInput {
public:
    explicit StoppableInput(int fd = 0);
    ~StoppableInput();
    StoppableInput(const StoppableInput&) = delete;
    StoppableInput& operator=(const StoppableInput&) = delete;

    // The next line without its line feed; none at the end of the input or once a stop was asked for.
    std::optional<std::string> next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quintarel::gui
