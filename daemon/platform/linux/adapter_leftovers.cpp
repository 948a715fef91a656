#include "daemon/platform/linux/adapter_leftovers.h"

#include <net/if.h>

#include <system_error>

namespace quintarel::daemon::linux_backend {

bool interfaceExists(const std::string& name) {
    return ::if_nametoindex(name.c_str()) != 0;
}

void deleteInterface(CommandRunner& runner, const std::string& name) {
    (void)runner.run({"ip", "link", "delete", "dev", name});
}

Status bringAdapterUp(CommandRunner& runner, const std::string& name, int mtu) {
    auto link = runner.run({"ip", "link", "set", "dev", name, "mtu", std::to_string(mtu), "multicast", "on", "up"});
    if (link && link->exitStatus == 0) {
        return {};
    }
    std::string cause = !link ? link.error() : describeExit(link->exitStatus) + ": " + link->output;
    while (cause.ends_with('\n')) {
        cause.pop_back();
    }
    return fail("setting MTU: " + cause);
}

std::vector<std::string> removeAdapterLeftovers(CommandRunner& runner, std::string_view name,
                                                const std::filesystem::path& socketDirectory) {
    std::vector<std::string> removed;
    const std::string ifname(name);
    if (interfaceExists(ifname)) {
        deleteInterface(runner, ifname);
        removed.push_back("interfaz " + ifname);
    }
    const std::filesystem::path socket = socketDirectory / (ifname + ".sock");
    std::error_code ignored;
    if (std::filesystem::remove(socket, ignored)) {
        removed.push_back("socket " + socket.string());
    }
    return removed;
}

}  // namespace quintarel::daemon::linux_backend
