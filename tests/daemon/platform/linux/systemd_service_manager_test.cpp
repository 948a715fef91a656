// The systemd backend against a fake runner, and the unit file it writes.
#include "daemon/platform/linux/systemd_service_manager.h"
#include "daemon/service_control.h"
#include "tests/daemon/support/fake_runner.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace quintarel::daemon::linux_backend {
namespace {

using quintarel::daemon::testing::FakeRunner;
using Lines = std::vector<std::string>;

class SystemdTest : public ::testing::Test {
protected:
    SystemdServiceManager manager(bool systemdRunning = true) {
        // Installed by root: only root may change the executable and its folders.
        auto rootOwned = [](const std::filesystem::path&) -> Result<FileOwnership> {
            return FileOwnership{0, 0, 0755};
        };
        return SystemdServiceManager(kServiceConfig,
                                     {unitDirectory_, std::filesystem::path("/opt/quintarel/quintarel-daemon"),
                                      systemdRunning, rootOwned, {packageUnits_.path()}},
                                     runner_);
    }
    std::filesystem::path unitFile() const { return unitDirectory_ / "Quintarel_Network_Service.service"; }

    quintarel::testing::TempDir temp_{"quintarel-units"};
    quintarel::testing::TempDir packageUnits_{"quintarel-package-units"};
    std::filesystem::path unitDirectory_ = temp_.path();
    FakeRunner runner_;
};

TEST_F(SystemdTest, InstallWritesAnEnabledUnitAndRefusesASecondOne) {
    auto systemd = manager();
    ASSERT_TRUE(systemd.install().has_value());
    std::ifstream file(unitFile());
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("Description=Motor invisible de red para Quintarel Network.\n"), std::string::npos);
    EXPECT_NE(text.find("ExecStart=\"/opt/quintarel/quintarel-daemon\"\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_EQ(text.find("User="), std::string::npos) << "system units run as root by default";
    EXPECT_EQ(runner_.commands(),
              (Lines{"systemctl daemon-reload", "systemctl enable Quintarel_Network_Service.service"}));

    auto again = systemd.install();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "service Quintarel_Network_Service already exists");
}

TEST_F(SystemdTest, InstallLeavesAPackagedServiceAlone) {
    std::ofstream(packageUnits_.path() / "Quintarel_Network_Service.service") << "[Service]\n";
    auto result = manager().install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "service Quintarel_Network_Service is installed by a package: start and stop it with systemctl, or "
              "remove the package before installing this copy");
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    EXPECT_TRUE(runner_.commands().empty());
}

TEST_F(SystemdTest, FailedEnableLeavesNoUnitBehind) {
    runner_.answer = [](const std::vector<std::string>&) -> Result<CommandResult> {
        return CommandResult{1, "Failed to enable unit: Access denied\n"};
    };
    auto result = manager(false).install();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "exit status 1: Failed to enable unit: Access denied");
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
}

TEST_F(SystemdTest, UninstallRemovesTheUnitWithoutStoppingIt) {
    auto systemd = manager();
    auto missing = systemd.uninstall();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "service Quintarel_Network_Service is not installed");

    ASSERT_TRUE(systemd.install().has_value());
    ASSERT_TRUE(systemd.uninstall().has_value());
    EXPECT_FALSE(std::filesystem::exists(unitFile()));
    Lines commands = runner_.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "systemctl stop Quintarel_Network_Service.service"), 0);
    EXPECT_EQ(commands.back(), "systemctl daemon-reload");
}

TEST_F(SystemdTest, StartStopAndRestartGoThroughSystemctl) {
    auto systemd = manager();
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "start").has_value());
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "stop").has_value());
    ASSERT_TRUE(controlService(systemd, kServiceConfig, "restart").has_value());
    EXPECT_EQ(runner_.commands(),
              (Lines{"systemctl start Quintarel_Network_Service.service", "systemctl stop Quintarel_Network_Service.service",
                     "systemctl stop Quintarel_Network_Service.service",
                     "systemctl start Quintarel_Network_Service.service"}));
}

TEST(UnitFile, QuotesTheExecutablePath) {
    auto text = unitFileText(kServiceConfig, "/opt/my games/100%$x\"\\/quintarel-daemon");
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("ExecStart=\"/opt/my games/100%%$$x\\\"\\\\/quintarel-daemon\"\n"), std::string::npos) << *text;
    EXPECT_FALSE(unitFileText(kServiceConfig, "/opt/a\nb/quintarel-daemon").has_value());
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
