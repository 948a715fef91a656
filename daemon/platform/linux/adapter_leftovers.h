#pragma once

#include "daemon/platform/linux/process.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quintarel::daemon::linux_backend {

bool interfaceExists(const std::string& name);

// `ip link delete`; a device process on the interface ends with it.
void deleteInterface(CommandRunner& runner, const std::string& name);

// Sets the interface's MTU and brings it up; the error says why, without a closing line feed.
Status bringAdapterUp(CommandRunner& runner, const std::string& name, int mtu);

// Deletes the interface `name` and its control socket in `socketDirectory` where a daemon that was
// killed left them; says what it removed.
std::vector<std::string> removeAdapterLeftovers(CommandRunner& runner, std::string_view name,
                                                const std::filesystem::path& socketDirectory);

}  // namespace quintarel::daemon::linux_backend
