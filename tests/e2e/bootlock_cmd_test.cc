// The command helpers of the update driver inside the sandbox: shell commands with their
// failures logged, the system partition at /tmpRoot, the boot-partition file removal, and
// names from outside reaching their program as one argument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/helpers/bootlock_fixture.h"

namespace {

using bootlock::Part;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A name that a shell would split, expand and run: blanks, quotes, ";", "$()" and a newline.
const std::string kHostile = "a b'c\";$(touch pwned) `touch pwned2`\nd";

// Fixture: the boot partition holds old.tgz and a file named by kHostile, /dev/md0 holds
// etc/VERSION for the root-mount tests, /dev/sda5 is an empty ext2 to stack over it, and /volume1
// is a 16 MiB volume for the staged-file removal; the listing checks further down depend on
// exactly these contents.
class Cmd : public bootlock::Sandbox {
  protected:
    void SetUp() override {
        sandbox::Options o;
        o.partitions = {Part("/dev/orvaboot2", "ext2", {{"old.tgz", "x"}, {kHostile, "y"}}),
                        Part("/dev/md0", "ext2", {{"etc/VERSION", "v"}}),
                        Part("/dev/sda5", "ext2")};
        o.volumes = {{"/volume1", 16}};
        ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
    }
    // Counts occurrences of the directory framed by blanks in the mount table text, so /tmp/top
    // does not also match /tmp/top/sub; each stacked mount on the same point adds one.
    int MountCount(const std::string &dir) {
        const std::string table = app().Mounts();
        int n = 0;
        // Resuming one past each hit counts every occurrence once; without the ++pos the same hit
        // would be found forever.
        for (size_t pos = 0; (pos = table.find(" " + dir + " ", pos)) != std::string::npos; ++pos) {
            ++n;
        }
        return n;
    }
    // The command substitutions inside kHostile would create these files only if some shell had
    // parsed the name instead of passing it as one argument.
    void ExpectNothingInjected() {
        EXPECT_FALSE(app().Exists("/pwned"));
        EXPECT_FALSE(app().Exists("/pwned2"));
    }
};

// The third command kills its own shell with SIGKILL (9), so the logged status is 128 + 9 = 137; a
// non-zero exit and a signal both return -1.
TEST_F(Cmd, ExecuteLogsAFailingCommandLineWithItsStatus) {
    EXPECT_EQ(Probe({"exec", "exit 3", ",", "exec", "true", ",", "exec", "kill -KILL $$"}),
              "ret=-1\nret=0\nret=-1\n");
    EXPECT_THAT(Errors(""),
                ElementsAre("base/cmd.cc:N UPDTExecute(N): failed to execute cmd=[exit 3], "
                            "ret = 3",
                            // Killed by a signal: a failure, with the shell's status for it.
                            "base/cmd.cc:N UPDTExecute(N): failed to execute "
                            "cmd=[kill -KILL $$], ret = 137"));
}

// A second mount of the device already at /tmpRoot is logged and returns 0 without stacking a
// second entry, as the count of 1 shows.
TEST_F(Cmd, MountRootPartitionTwiceMountsOnce) {
    EXPECT_EQ(Probe({"mountroot", "/dev/md0", "/dev/md0"}), "ret=0\nret=0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 1);
    EXPECT_TRUE(app().Exists("/tmpRoot/etc/VERSION"));
    EXPECT_THAT(Errors(""), ElementsAre("base/cmd.cc:N already mounted. dev=/dev/md0, "
                                        "path=/tmpRoot"));
    EXPECT_EQ(Probe({"umount", "/tmpRoot", "0"}), "ret=0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
}

// A different device is mounted on top instead, so two entries stack and md0's files show through.
TEST_F(Cmd, MountRootPartitionMountsOverAnotherDevice) {
    EXPECT_EQ(Probe({"mountroot", "/dev/sda5", "/dev/md0"}), "ret=0\nret=0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 2);
    EXPECT_TRUE(app().Exists("/tmpRoot/etc/VERSION"));
    EXPECT_THAT(Errors(""), IsEmpty());
    // Each unmount takes the top layer (with its submounts, not the layer beneath).
    EXPECT_EQ(Probe({"umount", "/tmpRoot", "0"}), "ret=0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 1);
    EXPECT_FALSE(app().Exists("/tmpRoot/etc/VERSION"));
    EXPECT_EQ(Probe({"umount", "/tmpRoot", "0"}), "ret=0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 0);
}

// 32 is mount's own exit status for a failed mount, returned as is rather than mapped to -1.
TEST_F(Cmd, MountRootPartitionFailureReturnsTheMountStatus) {
    EXPECT_EQ(Probe({"mountroot", "/dev/nonexistent"}), "ret=32\n");
    EXPECT_THAT(Errors(""), ElementsAre("base/cmd.cc:N mount root partition failed. "
                                        "devPath=/dev/nonexistent, path=/tmpRoot"));
}

// A plain file at /tmpRoot blocks mkdir; mount is replaced by a stub that records calls, so its
// empty call list proves the failure comes before any mount attempt.
TEST_F(Cmd, MountPointThatCannotBeMadeFailsBeforeMounting) {
    app().WriteFile("/tmpRoot", "a file in the way");
    app().SetTool("/bin/mount", "", 0);
    EXPECT_EQ(Probe({"mountroot", "/dev/md0"}), "ret=1\n");
    EXPECT_THAT(Errors(""), ElementsAre("base/cmd.cc:N fail to make directory :/tmpRoot"));
    EXPECT_THAT(app().ToolCalls("/bin/mount"), IsEmpty());
}

// The guard unmounts what it holds when its scope ends, and nothing else: a tried mount (the
// caller of a failed one unmounts too) or an adopted one.
TEST_F(Cmd, RootPartitionGuardGivesBackWhatItHolds) {
    // umount is stubbed, and its recorded calls accumulate over all rows, so each row is checked
    // against a running total. A failed mount still counts as held, giving one unmount, while an
    // unheld guard gives none.
    app().SetTool("/bin/umount", "", 0);
    struct Row {
        const char *what;
        const char *out;
        size_t unmounts;
    } rows[] = {
        {"-", "unheld_unmount=1\nheld=0\n", 0},
        {"/dev/md0", "unheld_unmount=1\nmount=1\nheld=1\n", 1},
        {"/dev/nonexistent", "unheld_unmount=1\nmount=0\nheld=1\n", 1},
        {"adopt", "unheld_unmount=1\nheld=1\n", 1},
    };
    size_t unmounts = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Probe({"rootguard", row.what}), row.out);
        unmounts += row.unmounts;
        EXPECT_EQ(app().ToolCalls("/bin/umount").size(), unmounts);
    }
}

TEST_F(Cmd, UnmountOnInstalledSystemTakesSubmountsAlong) {
    Sh("mkdir -p /tmp/top && mount -t tmpfs top /tmp/top && mkdir /tmp/top/sub && "
       "mount -t tmpfs sub /tmp/top/sub");
    EXPECT_EQ(Probe({"umount", "/tmp/top", "0"}), "ret=0\n");
    EXPECT_EQ(MountCount("/tmp/top"), 0);
    EXPECT_EQ(MountCount("/tmp/top/sub"), 0);
}

// With the second argument 1 the unmount is forced with -f; with 0 it is recursive with -R.
TEST_F(Cmd, UnmountForcesInInstallationEnvironmentAndRecursesOnInstalledSystem) {
    app().SetTool("/bin/umount", "", 0);
    EXPECT_EQ(Probe({"umount", "/tmpRoot", "1", ",", "umount", "/tmpRoot", "0"}), "ret=0\nret=0\n");
    EXPECT_THAT(app().ToolCalls("/bin/umount"),
                ElementsAre(ElementsAre("/bin/umount", "-f", "/tmpRoot"),
                            ElementsAre("/bin/umount", "-R", "/tmpRoot")));
}

// Both tools are stubs, so their recorded argv shows each hostile name arriving whole as a single
// element.
TEST_F(Cmd, HostileNamesReachTheirProgramAsOneArgument) {
    app().SetTool("/bin/umount", "", 0);
    app().SetTool("/bin/mount", "", 0);
    const std::string dir = "/tmp/" + kHostile;
    EXPECT_EQ(Probe({"umount", dir, "0", ",", "mountroot", kHostile}), "ret=0\nret=0\n");
    EXPECT_THAT(app().ToolCalls("/bin/umount"), ElementsAre(ElementsAre("/bin/umount", "-R", dir)));
    EXPECT_THAT(app().ToolCalls("/bin/mount"),
                ElementsAre(ElementsAre("/bin/mount", kHostile, "/tmpRoot")));
    ExpectNothingInjected();
}

// Repeats the unmount against a real tmpfs mounted at the hostile path, so the recursive unmount
// must really find and remove it.
TEST_F(Cmd, RealUnmountOfAHostileMountPoint) {
    const std::string dir = "/tmp/" + kHostile;
    app().Mkdir(dir);
    ASSERT_EQ(app().Run({"/bin/mount", "-t", "tmpfs", "none", dir}).exit_status, 0);
    EXPECT_EQ(Probe({"umount", dir, "0"}), "ret=0\n");
    EXPECT_FALSE(app().Mounted(dir));
    ExpectNothingInjected();
}

// Even with nothing to remove, the flag writes "1" then "0" show one lock and one unlock, and the
// boot mount's directory stays behind after the unmount.
TEST_F(Cmd, RemoveBootFileOfAnAbsentNameStillOpensAndClosesThePartition) {
    EXPECT_EQ(Probe({"rmboot", "absent.tgz", ",", "state"}),
              "ret=0\nsemval=1\nflag=0\nmounted=0\n");
    // Locked and unlocked once, and the mount made its mount point.
    EXPECT_EQ(app().KernelEntryWrites("orva_install_flag"), (std::vector<std::string>{"1", "0"}));
    EXPECT_TRUE(app().Exists("/tmp/bootmnt"));
    EXPECT_THAT(Errors(""), IsEmpty());
    EXPECT_EQ(app().PartitionList("/dev/orvaboot2"),
              (std::vector<std::string>{kHostile, "lost+found", "old.tgz"}));
}

// Removing the hostile name must not touch old.tgz or expand into other names; after both removals
// only lost+found remains.
TEST_F(Cmd, RemoveBootFileRemovesOnlyThatFile) {
    EXPECT_EQ(Probe({"rmboot", kHostile, ",", "rmboot", "old.tgz", ",", "state"}),
              "ret=0\nret=0\nsemval=1\nflag=0\nmounted=0\n");
    EXPECT_EQ(app().PartitionList("/dev/orvaboot2"), std::vector<std::string>{"lost+found"});
    ExpectNothingInjected();
    EXPECT_THAT(Errors(""), IsEmpty());
}

// The stub rm exits 1, and the 256 returned is the raw wait status (1 << 8), while the log shows
// the exit code 1.
TEST_F(Cmd, RemoveBootFileReportsTheRawStatusOfAFailedRemove) {
    app().SetTool("/bin/rm", "", 1);
    EXPECT_EQ(Probe({"rmboot", "old.tgz", ",", "state"}), "ret=256\nsemval=1\nflag=0\nmounted=0\n");
    EXPECT_THAT(Errors(""), ElementsAre("updater/cleanup.cc:N Failed to remove file:"
                                        "/tmp/bootmnt/old.tgz, Err[1]"));
}

// With the partition already mounted as ext4 elsewhere, the boot mount fails, the call returns -1,
// and the lock and flag are left free.
TEST_F(Cmd, RemoveBootFileFailsWhenThePartitionCannotBeOpened) {
    Sh("mkdir -p /mnt/elsewhere && mount -t ext4 /dev/orvaboot2 /mnt/elsewhere");
    EXPECT_EQ(Probe({"rmboot", "old.tgz", ",", "state"}), "ret=-1\nsemval=1\nflag=0\nmounted=0\n");
    EXPECT_THAT(Errors(""), ElementsAre("updater/cleanup.cc:N Failed to mount boot partition"));
}

TEST_F(Cmd, RemoveStagedFilesTakesEveryItemAndGoesOnAfterAFailure) {
    Sh("cd /volume1 && touch OrvaUpgrade.tar.gz OrvaUpgradeIndexdb.txz "
       "OrvaUpgradeOrvahdpackImg.txz keep && mkdir -p OrvaUpgradePackages/p "
       "sas_fw_upgrade_tool OrvaUpgrade.tar/inner");
    EXPECT_EQ(Probe({"rmstaged", "/volume1"}), "");
    const sandbox::RunResult ls = app().Run({"/bin/ls", "-A", "/volume1"});
    // A directory where a file was staged cannot be unlinked; the rest is removed.
    EXPECT_EQ(ls.out, "OrvaUpgrade.tar\nkeep\n");
    EXPECT_THAT(Errors(""), ElementsAre("updater/cleanup.cc:N unlink /volume1/OrvaUpgrade.tar fail "
                                        "[Is a directory]"));
    // Runs again with the directory still in place, then once more after it is removed; each run
    // prints nothing, and the error expected afterwards is the same unlink failure.
    EXPECT_EQ(Probe({"rmstaged", "/volume1"}), "");
    Sh("rm -r /volume1/OrvaUpgrade.tar");
    EXPECT_EQ(Probe({"rmstaged", "/volume1"}), "");
    EXPECT_THAT(Errors(""), ElementsAre("updater/cleanup.cc:N unlink /volume1/OrvaUpgrade.tar fail "
                                        "[Is a directory]"));
}

}  // namespace
