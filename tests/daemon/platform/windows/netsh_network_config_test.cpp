#include "daemon/platform/windows/netsh_network_config.h"

#include "common/platform/executable_path.h"
#include "daemon/platform/windows/netsh_commands.h"
#include "daemon/platform/windows/process.h"
#include "daemon/platform/wireguard_device.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace quintarel::daemon::windows_backend {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, EveryArgumentComesBackAsGiven) {
    const std::vector<std::vector<std::wstring>> cases = {
        {L"netsh.exe", L"plain", L"name=Quintarel_VPN"},
        {L"C:\\Program Files\\x.exe", L"with space", L"tab\there", L""},
        {L"p", L"say \"hi\"", L"\"", L"\\\"", L"a\\\\\"b"},
        {L"p", L"ends\\", L"ends with space\\", L"ends\\\\", L"\\\\server\\share\\"},
        {L"p", L"ñandú", L"line\nbreak"},
    };
    for (const auto& args : cases) {
        std::wstring line = commandLine(args);
        int count = 0;
        LPWSTR* parsed = ::CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::wstring> back(parsed, parsed + count);
        ::LocalFree(parsed);
        EXPECT_EQ(back, args) << "line: " << std::string(line.begin(), line.end());
    }
}

TEST(Netsh, ComesFromTheSystemDirectory) {
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    EXPECT_EQ(systemNetsh(), std::filesystem::path(system) / L"netsh.exe");
}

// The recorder beside the test stands in for netsh and writes what it was given to a file of the test.
class NetshRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        recorder_ = executablePath()->parent_path() / L"netsh_recorder.exe";
        record_ = std::filesystem::temp_directory_path() /
                  (std::string("netsh-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
        std::filesystem::remove(record_);
        ::SetEnvironmentVariableW(L"QUINTAREL_RECORDER_FILE", record_.c_str());
        ::SetEnvironmentVariableW(L"QUINTAREL_RECORDER_EXIT", nullptr);
    }
    void TearDown() override { std::filesystem::remove(record_); }

    // The argument lists of every run, in order.
    std::vector<Args> runs() const {
        std::vector<Args> all(1);
        std::ifstream file(record_);
        for (std::string line; std::getline(file, line);) {
            if (line.empty()) {
                all.emplace_back();
            } else {
                all.back().push_back(line);
            }
        }
        all.pop_back();
        return all;
    }

    std::filesystem::path recorder_;
    std::filesystem::path record_;
};

TEST_F(NetshRecorder, RunsTheArgumentListsOfEachCall) {
    NetshNetworkConfig config(recorder_);
    config.deleteFirewallRule(FirewallRule::Vpn);
    config.addFirewallRule(FirewallRule::Vpn);
    config.deleteFirewallRule(FirewallRule::WgUdp);
    config.addFirewallRule(FirewallRule::WgUdp);
    ASSERT_TRUE(config.setAdapterAddress("Quintarel-LAN", "10.99.0.7"));
    ASSERT_TRUE(config.setAdapterMtu("Quintarel-LAN", kTunnelMtu));
    config.copyBroadcastsInto("Quintarel-LAN", "10.99.0.7");
    config.stopBroadcastCopies();
    EXPECT_EQ(runs(),
              (std::vector<Args>{
                  netsh::deleteRuleArgs(FirewallRule::Vpn), netsh::addRuleArgs(FirewallRule::Vpn),
                  netsh::addRoomBlockArgs(), netsh::addRoomBroadcastArgs(), netsh::confineAdapterArgs("Quintarel-LAN"),
                  netsh::deleteRuleArgs(FirewallRule::WgUdp), netsh::addRuleArgs(FirewallRule::WgUdp),
                  netsh::setAddressArgs("Quintarel-LAN", "10.99.0.7"), netsh::setMtuArgs("Quintarel-LAN", kTunnelMtu),
                  netsh::setMetricArgs("Quintarel-LAN", NetshNetworkConfig::kAdapterMetric)}))
        << "the metric goes with the adapter: ending the copies runs nothing";
}

TEST_F(NetshRecorder, AFailedAddressCarriesTheExitCodeAndBothStreams) {
    ::SetEnvironmentVariableW(L"QUINTAREL_RECORDER_EXIT", L"1");
    NetshNetworkConfig config(recorder_);
    auto result = config.setAdapterAddress("Quintarel-LAN", "10.99.0.7");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "exit status 1");
    EXPECT_NE(result.error().output.find("recorded"), std::string::npos);
    EXPECT_NE(result.error().output.find("on the error stream"), std::string::npos);
    auto mtu = config.setAdapterMtu("Quintarel-LAN", kTunnelMtu);
    ASSERT_FALSE(mtu);
    EXPECT_EQ(mtu.error().error, "exit status 1");
    // Rule and metric failures are not reported, and the runs still happen: the room's allow, its
    // broadcasts, its block and the adapter's settings, then the metric.
    config.addFirewallRule(FirewallRule::Vpn);
    config.copyBroadcastsInto("Quintarel-LAN", "10.99.0.7");
    EXPECT_EQ(runs().size(), 7u);
}

TEST_F(NetshRecorder, AMissingProgramIsAnErrorAndNothingRuns) {
    NetshNetworkConfig config(recorder_.parent_path() / L"no-such-netsh.exe");
    auto result = config.setAdapterAddress("Quintarel-LAN", "10.99.0.7");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().error.find("no-such-netsh.exe"), std::string::npos);
    EXPECT_TRUE(result.error().output.empty());
    config.deleteFirewallRule(FirewallRule::Vpn);
    EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace quintarel::daemon::windows_backend
