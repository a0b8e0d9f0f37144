// The boot partition's backup on the volume is the last good set only when the run that took
// it was interrupted while it was changing the partition, which the run records with a mark
// in the backup: a failed run must put back exactly the set the partition held before it,
// whatever backup an earlier run left. And the run hears of a boot partition it could not
// unmount. Runs the real program in the appliance sandbox (root, namespaces and loop devices;
// the sandbox says so when they are missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kBootDevice[] = "/dev/orvaboot2";
constexpr char kBackup[] = "/volume1/orvab@ckup";
constexpr char kMark[] = "/volume1/orvab@ckup/.installing";

// Contents compared without printing them in full (images are binary).
testing::AssertionResult Same(const std::string &a, const std::string &b) {
    if (a == b) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "contents differ: " << a.size() << " bytes (\"" << a.substr(0, 24)
           << "...\") against " << b.size() << " bytes (\"" << b.substr(0, 24) << "...\")";
}

class BackupIntent : public ::testing::Test {
  protected:
    // The partition as a small update leaves it: the old program, version record and archive
    // on it, and a kernel its own list does not describe (a small update keeps the list).
    void Start() {
        system_.orvainfo["supportraid"] = "yes";
        system_.boot_images["updater"] = "old program";
        system_.boot_images["VERSION"] = "old version";
        system_.boot_images["hda1.tgz"] = "old archive";
        box_ = std::make_unique<Appliance>(patch::SystemOptions(system_));
        patch::WriteSystem(*box_, system_);
        OnPartition("echo 'kernel of a small update' > zImage");
    }

    // Runs a shell command in the mounted boot partition.
    void OnPartition(const std::string &cmd) {
        RunResult r = box_->Run({"/bin/sh", "-c",
                                 "mkdir -p /tmp/bootmnt && mount /dev/orvaboot2 /tmp/bootmnt && "
                                 "cd /tmp/bootmnt && { " +
                                     cmd + "; } && cd / && umount /tmp/bootmnt"});
        ASSERT_EQ(r.exit_status, 0) << r;
    }

    // Every file of the partition's top with its content ("lost+found" aside).
    std::map<std::string, std::string> Partition() const {
        std::map<std::string, std::string> files;
        for (const std::string &name : box_->PartitionList(kBootDevice)) {
            if (name != "lost+found") files[name] = box_->PartitionFile(kBootDevice, "/" + name);
        }
        return files;
    }

    void ExpectPartition(const std::map<std::string, std::string> &before) const {
        std::map<std::string, std::string> now = Partition();
        std::vector<std::string> names_before, names_now;
        for (const auto &[name, content] : before) names_before.push_back(name);
        for (const auto &[name, content] : now) names_now.push_back(name);
        EXPECT_EQ(names_now, names_before);
        for (const auto &[name, content] : before) {
            SCOPED_TRACE(name);
            if (now.count(name)) {
                EXPECT_TRUE(Same(now.at(name), content));
            }
        }
    }

    // A patch whose installation fails with 16: its list has no entry for the RAM disk.
    void WriteFailingPatch() {
        patch::PatchSpec spec;
        spec.list.corrupt = {"rd.gz", patch::Corrupt::kDrop};
        if (box_->Exists(patch::kSandboxPatchDir)) box_->Remove(patch::kSandboxPatchDir);
        patch::WritePatch(*box_, spec);
    }

    RunResult Update() {
        return box_->Run({patch::SandboxPatchPath("updater"), "-v", "/volume1"},
                         std::chrono::seconds(120), "/volume1");
    }

    bool Logged(const std::string &text) const { return e2e::Logged(*box_, text); }

    void TearDown() override {
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    patch::SystemSpec system_;
    std::unique_ptr<Appliance> box_;
};

// An older backup that verifies against its own list, left by a run that never removed it
// (it ended at the remount, or the rollback could not mount the partition): the run takes a
// fresh backup, and its restore gives back the set the partition held, not the older one.
TEST_F(BackupIntent, StaleBackupIsReplacedAndTheRestoreGivesBackThePartitionAsItWas) {
    Start();
    std::map<std::string, std::string> older = patch::DefaultImages("older", false);
    for (const auto &[name, content] : older) {
        box_->WriteFile(std::string(kBackup) + "/" + name, content);
    }
    std::vector<std::string> names;
    for (const auto &[name, content] : older) names.push_back(name);
    box_->WriteFile(std::string(kBackup) + "/checksum.orva",
                    patch::ChecksumList(box_->HostPath(kBackup), names));
    ASSERT_EQ(patch::ListProblems(box_->HostPath(kBackup)), "");
    std::map<std::string, std::string> before = Partition();
    WriteFailingPatch();

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 16) << r;
    EXPECT_EQ(box_->ReadFile("/tmp/update.progress"), "P:-16:      ");
    ExpectPartition(before);
    // The restore put the backup back: it is no longer the last good set.
    EXPECT_FALSE(box_->Exists(kMark));
    EXPECT_FALSE(box_->Exists(std::string(kBackup) + "/.orva-new..installing"));
}

// A run cut off while it copies over the live files (no room beside them) leaves a torn
// partition and its marked backup; the next run fails, and its restore must give back the
// set the partition held before the first run. That set does not verify against its own list
// (a small update's), so nothing but the mark tells the backup from the torn partition.
TEST_F(BackupIntent, InterruptedRunThenFailedRunRestoresTheLastGoodSet) {
    Start();
    // Free 40 KiB: room for the new images over the old ones, not beside them.
    OnPartition(
        "{ dd if=/dev/zero of=filler bs=4k 2>/dev/null; size=$(stat -c %s filler) && "
        "truncate -s $((size - 40960)) filler; }");
    std::map<std::string, std::string> before = Partition();
    patch::PatchSpec spec;
    patch::WritePatch(*box_, spec);
    sandbox::PowerCut cut;
    cut.program = "/bin/cp";
    cut.argument = "rd.gz";
    cut.when = sandbox::PowerCut::When::kHalfway;
    cut.devices = {kBootDevice};
    box_->ArmPowerCut(cut);
    RunResult r = Update();
    ASSERT_TRUE(box_->PowerCutStruck()) << r;
    box_->Reboot();
    ASSERT_TRUE(
        Logged("no room for the new copies beside the old ones: the atomic replacement is not "
               "possible, copying in place"));
    EXPECT_TRUE(box_->Exists(kMark));
    EXPECT_TRUE(Same(box_->PartitionFile(kBootDevice, "/zImage"), spec.images.at("zImage")));

    WriteFailingPatch();
    r = Update();
    EXPECT_EQ(r.exit_status, 16) << r;
    EXPECT_TRUE(
        Logged("/volume1/orvab@ckup holds the last good set of an update that was "
               "interrupted while it was changing /tmp/bootmnt: keeping the backup"));
    ExpectPartition(before);
}

// A rollback whose restore failed leaves the partition neither old nor new: the backup stays,
// marked, so that the next run keeps it as the last good set. (The copy of the kernel back
// from the backup fails half way with an I/O error.)
TEST_F(BackupIntent, FailedRestoreKeepsTheMarkedBackup) {
    Start();
    patch::PatchSpec spec;
    spec.archive_bytes.reset();
    spec.extra_files = {{"hda1.tgz", "this is not an xz archive"}};
    spec.extract_size_kb = 1;
    patch::WritePatch(*box_, spec);
    e2e::FailCopyOnce(*box_, std::string(kBackup) + "/zImage", 10);

    RunResult r = box_->Run({patch::SandboxPatchPath("updater"), "-x", "-v", "/volume1"},
                            std::chrono::seconds(120), "/volume1");
    EXPECT_EQ(r.exit_status, 26) << r;
    EXPECT_TRUE(Logged("fail to rollback flash (restore)"));
    EXPECT_TRUE(Logged("the restore failed: keeping /volume1/orvab@ckup as the last good set"));
    EXPECT_TRUE(box_->Exists(kMark));
    EXPECT_TRUE(box_->Exists(std::string(kBackup) + "/rd.gz"));
    EXPECT_FALSE(box_->Exists("/volume1/OrvaUpgrade.tar"));
}

// The partition is still in use when the run closes it after the verification: the run says
// so, gives the boot lock back all the same, and goes on.
TEST(BootUnmount, BusyPartitionAfterTheVerificationIsReported) {
    patch::SystemSpec system;
    system.orvainfo["supportraid"] = "yes";
    std::unique_ptr<Appliance> box;
    try {
        box = std::make_unique<Appliance>(patch::SystemOptions(system));
    } catch (const std::exception &e) {
        FAIL() << "the appliance sandbox is unavailable: " << e.what();
    }
    patch::WriteSystem(*box, system);
    // The verification's first checksum of a partition file leaves a process behind whose
    // working directory is on the partition, which keeps it busy.
    box->WriteFile("/usr/bin/cksum",
                   "#!/bin/sh\n"
                   "case \"$3\" in /tmp/bootmnt/*)\n"
                   "    if mkdir /tmp/busy-holder 2>/dev/null; then\n"
                   "        (cd /tmp/bootmnt && exec sleep 20) </dev/null >/dev/null 2>&1 &\n"
                   "    fi ;;\n"
                   "esac\n"
                   "[ \"$1\" = -o ] && [ \"$2\" = 3 ] && shift 2\n"
                   "exec /.orva-sandbox/gnu-cksum \"$@\"\n",
                   0755);
    patch::WritePatch(*box, patch::PatchSpec{});

    RunResult r = box->Run({patch::SandboxPatchPath("updater"), "-v", "/volume1"},
                           std::chrono::seconds(120), "/volume1");
    EXPECT_EQ(r.exit_status, 0) << r;
    ASSERT_TRUE(box->Exists("/tmp/busy-holder"));
    auto errors = e2e::ErrorTexts(*box);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "fail to lock boot partition"), 1);
    // The lock was given back: the factory partition's update took it again.
    EXPECT_EQ(box->KernelEntry("orva_install_flag"), "0");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Failed to mount factory partition"), 0);
}

}  // namespace
