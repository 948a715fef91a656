#pragma once

#include <string>
#include <string_view>

namespace quintarel::daemon {

inline constexpr std::string_view kDeviceLogTag = "(Quintarel-DAEMON) ";

// One line of the device process's output as the daemon prints it on standard output: the level
// word, the tag "(Quintarel-DAEMON) ", `timestamp` ("2006/01/02 15:04:05 ") and the message. The
// device's own interface tag and time are replaced; a line of another shape is an error message.
std::string deviceLogLine(std::string_view raw, std::string_view timestamp);

// Prints a message of the device layer itself in the same form.
void logDeviceError(std::string_view message);

}  // namespace quintarel::daemon
