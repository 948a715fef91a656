#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quintarel::gui {

// The lines of an input descriptor (standard input for the headless shell) until it ends or the process
// is asked to stop: SIGTERM, SIGINT or SIGHUP end the input as its end would, so the shell ends the
// session before the process exits. Those signals are blocked on the thread that makes the reader and
// on every thread it starts later, so make it on the main thread before any other thread exists.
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
