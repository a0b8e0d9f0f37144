// The boot lock against real System V semaphores, real loop-device partitions and the
// install-flag entry, inside the appliance sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/helpers/bootlock_fixture.h"

namespace {

using bootlock::Part;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char *kSrc = "boot/boot_lock.cc";
constexpr const char *kOpenFail =
    "boot/boot_lock.cc(N): failed to open /proc/sys/kernel/orva_install_flag";

class BootLock : public bootlock::Sandbox {
  protected:
    void SetUp() override {
        sandbox::Options o;
        o.partitions = {Part("/dev/orvaboot1", "ext2", {{"factory.txt", "f"}}),
                        Part("/dev/orvaboot2", "ext2", {{"zImage", "kernel"}})};
        ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
    }
    // The install flag opens, but no byte can be written to it.
    static constexpr const char *kFlagOnFullDevice =
        "mount --bind /dev/full /proc/sys/kernel/orva_install_flag";
    // The install flag cannot be opened for writing.
    static constexpr const char *kFlagReadOnly =
        "touch /tmp/ro-flag && mount --bind /tmp/ro-flag /proc/sys/kernel/orva_install_flag && "
        "mount -o remount,bind,ro /proc/sys/kernel/orva_install_flag";
};

TEST_F(BootLock, LockRaisesFlagUnderSemaphoreAndUnlockGivesBoth) {
    EXPECT_EQ(Probe({"semval", ",", "lock", ",", "unlock"}),
              "semval=-1\n"
              "ret=1\nsemval=0\nflag=1\n"
              "ret=1\nsemval=1\nflag=0\n");
    // The semaphore outlives the process, free.
    EXPECT_EQ(Probe({"semget"}), "ret=1\nsemid_valid=1\nsemval=1\n");
    EXPECT_EQ(Probe({"semget-null"}), "ret=0\n");
    EXPECT_EQ(app().KernelEntryWrites("orva_install_flag"), (std::vector<std::string>{"1", "0"}));
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(BootLock, SecondProcessOpensTheSemaphoreAndWaitsForTheFirst) {
    EXPECT_EQ(Probe({"contend"}),
              "first_locked=1\nsecond_waited=1\nflag_while_held=1\nsecond_locked=1\n"
              "same_semaphore=1\nfirst_unlock=1\nsecond_unlock=1\nsemval=1\n");
    EXPECT_EQ(app().KernelEntry("orva_install_flag"), "0");
}

TEST_F(BootLock, HolderKilledReleasesSemaphoreButLeavesFlagRaised) {
    const sandbox::RunResult r = app().Run({bootlock::kProbe, "lock-die"});
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "ret=1\nsemval=0\nflag=1\n");
    EXPECT_EQ(Probe({"state"}), "semval=1\nflag=1\nmounted=0\n");
}

TEST_F(BootLock, UnopenableFlagFailsLockAndLeavesSemaphoreFree) {
    app().RemoveKernelEntry("orva_install_flag");
    EXPECT_EQ(Probe({"lock"}), "ret=0\nsemval=1\nflag=missing\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre(kOpenFail));
    // Each run sees the entries afresh, so the bind mount is made in the probe's own run.
    app().SetKernelEntry("orva_install_flag", "0");
    EXPECT_EQ(Probe({"sh", kFlagReadOnly, ",", "lock"}), "ret=0\nsemval=1\nflag=\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre(kOpenFail));
}

TEST_F(BootLock, UnwritableFlagFailsLockButFreesSemaphore) {
    EXPECT_EQ(Probe({"sh", kFlagOnFullDevice, ",", "lock"}), "ret=0\nsemval=1\nflag=\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre("boot/boot_lock.cc(N): failed to inc refcnt on "
                                          "/proc/sys/kernel/orva_install_flag"));
}

TEST_F(BootLock, UnlockReportsFlagFailureAndStillReleasesSemaphore) {
    EXPECT_EQ(Probe({"lock", ",", "sh", kFlagReadOnly, ",", "unlock", ",", "sh",
                     "umount /proc/sys/kernel/orva_install_flag"}),
              "ret=1\nsemval=0\nflag=1\nret=0\nsemval=1\nflag=\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre(kOpenFail));
    // The count stays raised: the decrement never reached it.
    EXPECT_EQ(app().KernelEntry("orva_install_flag"), "1");

    EXPECT_EQ(Probe({"lock", ",", "sh", kFlagOnFullDevice, ",", "unlock", ",", "sh",
                     "umount /proc/sys/kernel/orva_install_flag"}),
              "ret=1\nsemval=0\nflag=2\nret=0\nsemval=1\nflag=\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre("boot/boot_lock.cc(N): failed to dec refcnt on "
                                          "/proc/sys/kernel/orva_install_flag"));
    EXPECT_EQ(app().KernelEntryWrites("orva_install_flag"), (std::vector<std::string>{"1", "1"}));
}

TEST_F(BootLock, SemaphoreThatCannotBeReleasedIsLoggedWithoutChangingTheUnlockResult) {
    // At its maximum value the semaphore refuses one more count (ERANGE).
    app().SetKernelEntry("orva_install_flag", "1");
    EXPECT_EQ(Probe({"semset", "32767", ",", "unlock", ",", "signal"}),
              "ret=1\nsemval=32767\nflag=0\nret=0\nsemval=32767\nflag=0\n");
    // The texts end in a newline of their own.
    const std::vector<std::string> errors = Errors(kSrc);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_THAT(errors[0],
                MatchesRegex("boot/boot_lock\\.cc:N semop fail semid [0-9]+ errno 34\n"));
    EXPECT_EQ(errors[1], "boot/boot_lock.cc:N Signal fail");
    EXPECT_THAT(errors[2],
                MatchesRegex("boot/boot_lock\\.cc:N semop fail semid [0-9]+ errno 34\n"));
}

TEST_F(BootLock, PartitionMountsHoldTheLockUntilUnmounted) {
    struct Row {
        const char *mount;
        const char *umount;
        const char *file;
    } rows[] = {
        {"bootmount", "bootumount", "zImage"},
        {"factorymount", "factoryumount", "factory.txt"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mount);
        EXPECT_EQ(Probe({row.mount, ",", "sh", std::string("test -f /tmp/bootmnt/") + row.file, ",",
                         "state", ",", row.umount, ",", "state"}),
                  "ret=0\nsemval=0\nflag=1\n"
                  "semval=0\nflag=1\nmounted=1\n"
                  "ret=0\nsemval=1\nflag=0\n"
                  "semval=1\nflag=0\nmounted=0\n");
    }
    // No device given: the boot partition.
    EXPECT_EQ(Probe({"partset", "-", "1", ",", "sh", "test -f /tmp/bootmnt/zImage", ",", "partset",
                     "-", "0"}),
              "ret=0\nsemval=0\nflag=1\nret=0\nsemval=1\nflag=0\n");
    EXPECT_THAT(Errors(""), IsEmpty());
}

// The guard gives the partition and the lock back at the end of its scope; an unmount with
// nothing held releases nothing, since a second release would let two other writers in.
TEST_F(BootLock, PartitionGuardReleasesOnceAtTheEndOfItsScope) {
    EXPECT_EQ(Probe({"guard"}),
              "unheld_unmount=1\nunchanged=1\n"
              "mount=1\nsemval=0\nflag=1\nmounted=1\n"
              "semval=1\nflag=0\nmounted=0\n");
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(BootLock, BusyDeviceFailsAtOnceWithoutMessageAndRestoresLockAndFlag) {
    // Mounted elsewhere as another type: the kernel refuses the second user with EBUSY.
    Sh("mkdir -p /mnt/elsewhere && mount -t ext4 /dev/orvaboot2 /mnt/elsewhere");
    EXPECT_EQ(Probe({"bootmount", ",", "state"}),
              "ret=-1\nsemval=1\nflag=0\n"
              "semval=1\nflag=0\nmounted=0\n");
    EXPECT_THAT(Errors(""), IsEmpty());
}

// A busy mount point stays mounted: the unmount says so, and gives the lock back all the
// same (a caller cannot retry through it without releasing the lock twice).
TEST_F(BootLock, UnmountOfABusyMountPointFailsAndStillUnlocks) {
    EXPECT_EQ(Probe({"busy-umount"}), "mount=0\numount=-1\nstill_mounted=1\nsemval=1\ncleanup=0\n");
    EXPECT_EQ(app().KernelEntry("orva_install_flag"), "0");
    EXPECT_THAT(Errors(kSrc),
                ElementsAre("boot/boot_lock.cc(N): failed to unmount /tmp/bootmnt (errno:16)"));
}

TEST_F(BootLock, FailedLockMountsNothing) {
    app().RemoveKernelEntry("orva_install_flag");
    EXPECT_EQ(Probe({"bootmount", ",", "state"}),
              "ret=-1\nsemval=1\nflag=missing\n"
              "semval=1\nflag=missing\nmounted=0\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre(kOpenFail));
}

// What lies at the mount point's name is moved aside (a file, a link, a directory of another
// user), unless it cannot be: a filesystem mounted there that others may write.
TEST_F(BootLock, MountPointThatCannotBeCreatedFailsAndUnlocks) {
    sandbox::RunResult r =
        app().Run({"/bin/sh", "-c", "mkdir /tmp/bootmnt && mount -t tmpfs planted /tmp/bootmnt"});
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Probe({"bootmount"}), "ret=-1\nsemval=1\nflag=0\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre("boot/boot_lock.cc:N /tmp/bootmnt is no directory of "
                                          "root's to mount on [Device or resource busy]",
                                          "boot/boot_lock.cc(N): failed to mkdir."));
}

class BootLockNoFilesystem : public bootlock::Sandbox {
  protected:
    void SetUp() override {
        sandbox::Options o;
        // No filesystem "ext2" recognises; this kernel has no "vfat" driver at all.
        o.partitions = {Part("/dev/orvaboot2", "none")};
        ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
    }
};

TEST_F(BootLockNoFilesystem, BothTypesFailWithTheVfatErrno) {
    EXPECT_EQ(Probe({"bootmount"}), "ret=-1\nsemval=1\nflag=0\n");
    EXPECT_THAT(Errors(kSrc), ElementsAre("boot/boot_lock.cc(N): failed to mount boot device "
                                          "/dev/orvaboot2 /tmp/bootmnt (errno:19)"));
}

class SystemDevice : public bootlock::Sandbox {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start()); }
};

TEST_F(SystemDevice, RaidFlagChoosesTheDevice) {
    struct Row {
        const char *conf;
        const char *length;
        const char *out;
    } rows[] = {
        {"supportraid=\"yes\"\n", "32", "ret=0\npath=/dev/md0\n"},
        {"supportraid=\"no\"\n", "32", "ret=0\npath=/dev/sda1\n"},
        {"", "32", "ret=0\npath=/dev/sda1\n"},
        {"supportraid=\"no\"\n", "6", "ret=0\npath=/dev/\n"},  // cut to the length
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.conf);
        app().WriteFile("/etc.defaults/orvainfo.conf", row.conf);
        EXPECT_EQ(Probe({"disk", row.length}), row.out);
    }
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(SystemDevice, NullBufferOrZeroLengthFails) {
    EXPECT_EQ(Probe({"disk", "0", ",", "disk", "null"}), "ret=-1\npath=\nret=-1\npath=\n");
    const char *msg =
        "disk/disk_sys_device_path_get.cc:N out put szDevPath can not be NULL and path length "
        "can't be zero";
    EXPECT_THAT(Errors("disk/"), ElementsAre(msg, msg));
}

}  // namespace
