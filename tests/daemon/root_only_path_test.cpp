/*
 * Checks the rule that an executable run as root must lie on a path that only root can alter, and
 * that installing the systemd unit obeys it. The table and the path tests give onlyRootMayChange a
 * made-up ownership reader, so they need neither root nor real files; one test reads the real file
 * system. The last test hands the same kind of reader to SystemdServiceManager and follows the
 * refusal through install and controlService.
 */
#include "daemon/platform/linux/root_only_path.h"
#include "daemon/platform/linux/systemd_service_manager.h"
#include "daemon/service_control.h"
#include "tests/daemon/support/fake_runner.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

namespace quintarel::daemon::linux_backend {
namespace {

constexpr const char* kExecutable = "/opt/quintarel/quintarel-daemon";
// Nobody on any machine has these, so the message gives the numbers.
constexpr uid_t kStranger = 4000001;
constexpr gid_t kStrangers = 4000002;

// A file system where everything is root's with mode 0755, but for the entries of `differing`.
OwnershipReader filesWith(std::map<std::string, FileOwnership> differing) {
    // The map moves into the closure, so the reader stays usable after this function has returned.
    return [differing = std::move(differing)](const std::filesystem::path& path) -> Result<FileOwnership> {
        auto found = differing.find(path.string());
        // The executable gets the directory default too unless it is listed, so the first case
        // passes only because the check does not insist on a regular file.
        return found != differing.end() ? found->second : FileOwnership{0, 0, S_IFDIR | 0755};
    };
}

TEST(OnlyRootMayChange, RefusesAnythingOthersMayChangeFromTheFileUpToTheRoot) {
    // One row of the table. The refusal is only the start of the expected message; the advice that
    // follows it is compared in the next test.
    struct Case {
        const char* name;
        std::map<std::string, FileOwnership> differing;
        std::string refusal;  // empty: accepted
    };
    // The write bits decide: 0750 lets the group read and enter, 0775 adds write for the group,
    // 0777 adds write for everyone, and the sticky bit of 01777 changes nothing. With two bad
    // entries the one nearest the top is reported, so /opt comes before the executable. The link
    // has mode 0777 as well, so its type must be judged before its write bits, or the message
    // would speak of every user.
    const Case cases[] = {
        {"everything root's", {}, ""},
        {"the install's group may read the folder (the token file)",
         {{"/opt/quintarel", {0, kStrangers, S_IFDIR | 0750}}, {kExecutable, {0, kStrangers, S_IFREG | 0750}}}, ""},
        {"the folder belongs to a user", {{"/opt/quintarel", {kStranger, 0, S_IFDIR | 0755}}},
         "/opt/quintarel may be changed by uid 4000001"},
        {"the install's group may write to the folder", {{"/opt/quintarel", {0, kStrangers, S_IFDIR | 0775}}},
         "/opt/quintarel may be changed by the group gid 4000002"},
        {"everyone may write to a folder above", {{"/opt", {0, 0, S_IFDIR | 0777}}},
         "/opt may be changed by every user"},
        {"a sticky folder above, as /tmp is", {{"/opt", {0, 0, S_IFDIR | 01777}}}, "/opt may be changed by every user"},
        {"the top folder", {{"/", {0, kStrangers, S_IFDIR | 0775}}}, "/ may be changed by the group gid 4000002"},
        {"the file belongs to a user", {{kExecutable, {kStranger, 0, S_IFREG | 0755}}},
         "/opt/quintarel/quintarel-daemon may be changed by uid 4000001"},
        {"the group may write to the file", {{kExecutable, {0, kStrangers, S_IFREG | 0775}}},
         "/opt/quintarel/quintarel-daemon may be changed by the group gid 4000002"},
        {"the highest one is named", {{"/opt", {kStranger, 0, S_IFDIR | 0755}}, {kExecutable, {0, 0, S_IFREG | 0777}}},
         "/opt may be changed by uid 4000001"},
        {"a link on the way", {{"/opt/quintarel", {0, 0, S_IFLNK | 0777}}},
         "/opt/quintarel is a symbolic link; the service would run whatever it leads to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = onlyRootMayChange(kExecutable, filesWith(c.differing));
        if (c.refusal.empty()) {
            EXPECT_TRUE(status.has_value()) << status.error();
            continue;
        }
        ASSERT_FALSE(status.has_value());
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(status.error().rfind(c.refusal, 0), 0u) << status.error();
    }
}

TEST(OnlyRootMayChange, SaysWhyAndWhereToInstallInstead) {
    // Mode 0777 sets the group's write bit as well, but the group here is gid 0, so the message
    // speaks of every user.
    Status status = onlyRootMayChange(kExecutable, filesWith({{"/opt/quintarel", {0, 0, S_IFDIR | 0777}}}));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(),
              "/opt/quintarel may be changed by every user; the service would run it as root: install from a folder "
              "that only root may change, such as /opt/quintarel");
}

TEST(OnlyRootMayChange, RefusesPathsThatCouldLeadElsewhere) {
    // The two paths with dots would resolve to the accepted executable, and the reader reports
    // everything as root's, so only the spelling of the path can cause the refusal. "/" is
    // absolute but names no file.
    for (const char* path : {"quintarel-daemon", "opt/quintarel/quintarel-daemon", "/opt/./quintarel/quintarel-daemon",
                             "/opt/quintarel/../quintarel/quintarel-daemon", "/"}) {
        SCOPED_TRACE(path);
        Status status = onlyRootMayChange(path, filesWith({}));
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), std::string("the executable's path ") + path + " is not absolute and plain");
    }
}

TEST(OnlyRootMayChange, ReadsTheRealFileSystem) {
    // A system program: root's, in root's folders.
    const std::filesystem::path shell = std::filesystem::canonical("/bin/sh");
    // /bin or sh itself is a link on many systems and links are refused, hence the canonical path.
    // Without a reader argument the real ownership is read.
    Status system = onlyRootMayChange(shell);
    EXPECT_TRUE(system.has_value()) << system.error();

    // A folder every user may write to is refused, whoever runs the test (and so is /tmp above it).
    quintarel::testing::TempDir temp{"quintarel-install"};
    const std::filesystem::path executable = temp.path() / "quintarel-daemon";
    // The unnamed stream closes at the end of this statement, so the file is on disk before the
    // check runs.
    std::ofstream(executable) << "#!/bin/sh\n";
    ::chmod(temp.path().c_str(), 0777);
    Status temporary = onlyRootMayChange(executable);
    ASSERT_FALSE(temporary.has_value());
    // Only a fragment is compared: the highest offending folder is named, and which one that is
    // depends on where the machine keeps its temporary files.
    EXPECT_NE(temporary.error().find(" may be changed by "), std::string::npos) << temporary.error();

    // Every path but the last is reported as root's with mode 0755, so the check gets past the
    // folders whatever their real modes are. Only "missing" reaches the real reader, and its stat
    // error must come back unchanged.
    Status missing = onlyRootMayChange(temp.path() / "missing", [](const std::filesystem::path& path) {
        return path.filename() == "missing" ? readOwnership(path) : Result<FileOwnership>(FileOwnership{0, 0, 0755});
    });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "stat " + (temp.path() / "missing").string() + ": No such file or directory");
}

TEST(SystemdInstall, RefusesAnExecutableOthersMayReplaceAndWritesNoUnit) {
    quintarel::testing::TempDir units{"quintarel-units"};
    testing::FakeRunner runner;
    SystemdServiceManager systemd(
        kServiceConfig,
        {units.path(), std::filesystem::path(kExecutable), true,
         filesWith({{"/opt/quintarel", {kStranger, 0, S_IFDIR | 0755}}}), {}},
        runner);
    Status status = systemd.install();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().rfind("/opt/quintarel may be changed by uid 4000001; the service would run it as root", 0),
              0u)
        << status.error();
    // The refusal has to come before any effect: with no unit file written and no command run, a
    // refused install leaves nothing to undo.
    EXPECT_FALSE(std::filesystem::exists(units.path() / "Quintarel_Network_Service.service"));
    EXPECT_TRUE(runner.commands().empty());

    // The command line puts the daemon's own prefix before it.
    auto verb = controlService(systemd, kServiceConfig, "install");
    ASSERT_FALSE(verb.has_value());
    EXPECT_NE(verb.error().find("Failed to install Quintarel Network Service: /opt/quintarel may be changed by"),
              std::string::npos)
        << verb.error();
}

}  // namespace
}  // namespace quintarel::daemon::linux_backend
