#include "daemon/platform/windows/netsh_network_config.h"

#include "common/logger.h"
#include "daemon/platform/windows/netsh_commands.h"
#include "daemon/platform/windows/process.h"
#include "daemon/platform/wireguard_device.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>

namespace quintarel::daemon::windows_backend {

std::filesystem::path systemNetsh() {
    wchar_t directory[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
    std::filesystem::path system = length > 0 && length < MAX_PATH ? std::filesystem::path(directory)
                                                                   : std::filesystem::path(L"C:\\Windows\\System32");
    return system / L"netsh.exe";
}

NetshNetworkConfig::NetshNetworkConfig(std::filesystem::path netsh) : netsh_(std::move(netsh)) {}

void NetshNetworkConfig::deleteFirewallRule(FirewallRule rule) {
    (void)runProgram(netsh_, netsh::deleteRuleArgs(rule));
}

void NetshNetworkConfig::addFirewallRule(FirewallRule rule) {
    (void)runProgram(netsh_, netsh::addRuleArgs(rule));
    if (rule == FirewallRule::Vpn) {
        // The block holds while the firewall is on; the adapter's own settings hold whatever its state.
        (void)runProgram(netsh_, netsh::addRoomBlockArgs());
        (void)runProgram(netsh_, netsh::addRoomBroadcastArgs());
        (void)runProgram(netsh_, netsh::confineAdapterArgs(kAdapterName));
    }
}

std::expected<void, CommandFailure> NetshNetworkConfig::run(const std::vector<std::string>& args) {
    auto result = runProgram(netsh_, args);
    if (!result) {
        return std::unexpected(CommandFailure{result.error(), {}});
    }
    if (result->exitCode != 0) {
        return std::unexpected(CommandFailure{fmt::format("exit status {}", result->exitCode), result->output});
    }
    return {};
}

std::expected<void, CommandFailure> NetshNetworkConfig::setAdapterAddress(std::string_view adapter,
                                                                          std::string_view ip) {
    return run(netsh::setAddressArgs(adapter, ip));
}

std::expected<void, CommandFailure> NetshNetworkConfig::setAdapterMtu(std::string_view adapter, int mtu) {
    return run(netsh::setMtuArgs(adapter, mtu));
}

void NetshNetworkConfig::copyBroadcastsInto(std::string_view adapter, std::string_view) {
    if (auto metric = run(netsh::setMetricArgs(adapter, kAdapterMetric)); !metric) {
        logf(
            "[Quintarel-DAEMON] Métrica {} no aplicada a {} (los juegos que no eligen interfaz no verán la "
            "sala): {}, output: {}",
            kAdapterMetric, adapter, metric.error().error, metric.error().output);
    }
}

}  // namespace quintarel::daemon::windows_backend
