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
        (void)runProgram(netsh_, netsh::confineAdapterArgs(kAdapterName));
    }
}

std::expected<void, CommandFailure> NetshNetworkConfig::setAdapterAddress(std::string_view adapter,
                                                                          std::string_view ip) {
    auto result = runProgram(netsh_, netsh::setAddressArgs(adapter, ip));
    if (!result) {
        return std::unexpected(CommandFailure{result.error(), {}});
    }
    if (result->exitCode != 0) {
        return std::unexpected(CommandFailure{fmt::format("exit status {}", result->exitCode), result->output});
    }
    // Small packets pass without it; the line tells why large ones would not.
    auto mtu = runProgram(netsh_, netsh::setMtuArgs(adapter, kTunnelMtu));
    if (!mtu || mtu->exitCode != 0) {
        logf("[Quintarel-DAEMON] MTU {} no aplicada a {}: {}", kTunnelMtu, adapter,
             mtu ? fmt::format("exit status {}", mtu->exitCode) : mtu.error());
    }
    return {};
}

}  // namespace quintarel::daemon::windows_backend
