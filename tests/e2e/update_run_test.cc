// The default update run of the real program against a simulated appliance: boot partitions
// on loop devices, a system partition, a data volume and a generated patch.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kBootDevice[] = "/dev/orvaboot2";

class UpdateRun : public ::testing::Test {
  protected:
    // A RAID model: the system partition is /dev/md0.
    static patch::SystemSpec RaidSystem() {
        patch::SystemSpec system;
        system.orvainfo["supportraid"] = "yes";
        return system;
    }
    void Start(const patch::SystemSpec &system = RaidSystem(), sandbox::Options base = {}) {
        system_ = system;
        box_ = std::make_unique<Appliance>(patch::SystemOptions(system_, base));
        patch::WriteSystem(*box_, system_);
    }
    // The installation environment: no "/initrd", and the system to update lies on the
    // system partition, with its version record there.
    void StartInstallationEnvironment() {
        system_ = RaidSystem();
        box_ = std::make_unique<Appliance>(e2e::InstallationOptions(system_));
        patch::WriteSystem(*box_, system_);
    }
    RunResult Update(std::vector<std::string> args = {"-v", "/volume1"}) {
        args.insert(args.begin(), patch::SandboxPatchPath("updater"));
        // Run from elsewhere, as the update machinery does: the run finds the patch next to
        // the program and returns to this directory at the end.
        return box_->Run(args, std::chrono::seconds(120), "/volume1");
    }
    std::vector<std::string> Errors() const { return e2e::ErrorTexts(*box_); }
    bool Logged(const std::string &text) const {
        auto errors = Errors();
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
    int CountLogged(const std::string &prefix) const {
        auto errors = Errors();
        return static_cast<int>(std::count_if(
            errors.begin(), errors.end(), [&](const auto &t) { return t.rfind(prefix, 0) == 0; }));
    }
    std::string Progress() const { return box_->ReadFile("/tmp/update.progress"); }
    std::string UpdateLog() const { return box_->ReadFile("/var/log/orvaupdate.log"); }
    std::string BootFile(const std::string &name) const {
        return box_->PartitionFile(kBootDevice, "/" + name);
    }
    // The boot partition verifies against its own list, run by the program's -a check on a
    // copy would need a root; the program verifies "/tmp/bootmnt" itself, so compare the
    // listed images with one consistent set instead.
    void ExpectBootImages(const std::map<std::string, std::string> &images) const {
        for (const auto &[name, content] : images) {
            SCOPED_TRACE(name);
            EXPECT_EQ(BootFile(name), content);
        }
    }

    void TearDown() override {
        // The program's own account of a failed expectation.
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    patch::SystemSpec system_;
    std::unique_ptr<Appliance> box_;
};

TEST_F(UpdateRun, NormalUpdateInstallsImagesAndStagesTheSystem) {
    Start();
    patch::PatchSpec spec;
    spec.packages = {{"a.spk", "package a"}};
    spec.indexdb = "indexdb";
    patch::BuiltPatch built = patch::WritePatch(*box_, spec);

    RunResult r = Update({"-x", "-v", "/volume1"});
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Progress(), "R:0:        ");  // written over "C:100:      "
    std::string log = UpdateLog();
    EXPECT_NE(log.find("\tStart of the update...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tUpgrade from version 7.1.70000 to version 7.1.70100\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tCongratulations!! The update has been completed!! Do configupdate "
                       "when next bootup.\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Logged("==== Finish flash update ===="));

    ExpectBootImages(spec.images);
    // The program, its version record and the system archive are not kept on the partition.
    auto names = box_->PartitionList(kBootDevice);
    for (const char *gone : {"updater", "VERSION", "hda1.tgz"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
    }
    // Decompressed onto the volume with its own checksum list; companions moved beside it.
    EXPECT_EQ(box_->ReadFile("/volume1/OrvaUpgrade.tar"), built.archive_data);
    EXPECT_NE(box_->ReadFile("/volume1/checksum.orva").find("OrvaUpgrade.tar"), std::string::npos);
    EXPECT_EQ(box_->ReadFile("/volume1/OrvaUpgradePackages/a.spk"), "package a");
    EXPECT_EQ(box_->ReadFile("/volume1/OrvaUpgradeIndexdb.txz"), "indexdb");
    EXPECT_FALSE(box_->Exists("/volume1/orvab@ckup"));
    // The recover patch for a later system migration, with its own list.
    std::string recover = box_->PartitionFile("/dev/md0", "/.orva/patch/checksum.orva");
    EXPECT_NE(recover.find("zImage"), std::string::npos) << recover;
    EXPECT_EQ(box_->PartitionFile("/dev/md0", "/.orva/patch/zImage"), spec.images.at("zImage"));
    e2e::ExpectReleased(*box_);
}

TEST_F(UpdateRun, WrongKernelChecksumFailsFiveTimesAndRollsBack) {
    Start();
    patch::PatchSpec spec;
    spec.list.corrupt = {"zImage", patch::Corrupt::kCrc};
    patch::WritePatch(*box_, spec);

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 21) << r;
    EXPECT_EQ(Progress(), "P:-21:      ");
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_TRUE(Logged("failed to verify images, retry " + std::to_string(attempt)));
    }
    EXPECT_FALSE(Logged("failed to verify images, retry 5"));
    EXPECT_TRUE(Logged("Failed to accomplish the update! (errno = 21)"));
    EXPECT_NE(UpdateLog().find("\tFailed to accomplish the update! (errno = 21)\n"),
              std::string::npos);
    // The old images are back, all of them.
    ExpectBootImages(system_.boot_images);
    e2e::ExpectNothingStaged(*box_);
    e2e::ExpectReleased(*box_);
}

TEST_F(UpdateRun, SystemArchiveThatIsNotXzFailsStagingAndRollsBack) {
    Start();
    patch::PatchSpec spec;
    spec.archive_bytes.reset();
    spec.extra_files = {{"hda1.tgz", "this is not an xz archive"}};
    spec.extract_size_kb = 1;
    patch::WritePatch(*box_, spec);

    RunResult r = Update({"-x", "-v", "/volume1"});
    EXPECT_EQ(r.exit_status, 26) << r;
    EXPECT_EQ(Progress(), "C:-26:      ");
    EXPECT_TRUE(Logged("Fail to move/extract hda1 and packages!!"));
    ExpectBootImages(system_.boot_images);
    e2e::ExpectNothingStaged(*box_);
    EXPECT_FALSE(box_->Exists("/volume1/orvab@ckup"));
    e2e::ExpectReleased(*box_);
}

TEST_F(UpdateRun, NoFlashUpdateNeverOpensTheBootPartition) {
    Start();
    patch::PatchSpec spec;
    spec.noflashupdate = true;
    patch::WritePatch(*box_, spec);

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(Logged("==== Skip flash update ===="));
    EXPECT_TRUE(box_->KernelEntryWrites("orva_install_flag").empty());
    ExpectBootImages(system_.boot_images);
    EXPECT_TRUE(box_->Exists("/volume1/OrvaUpgrade.tar") ||
                box_->Exists("/volume1/OrvaUpgrade.tar.gz"));
    e2e::ExpectReleased(*box_);
}

TEST_F(UpdateRun, SmallUpdateForAnotherModelIsRefused) {
    Start();
    patch::PatchSpec spec;
    spec.version.unique = "orva_other_model";
    patch::WritePatch(*box_, spec);

    RunResult r = Update({"-r", "/volume1"});
    EXPECT_EQ(r.exit_status, 12) << r;
    EXPECT_EQ(Progress(), "A:-12:      ");
    EXPECT_TRUE(Logged("Org Unique = [orva_x86_64_ds], New Unique=[orva_other_model]"));
    EXPECT_TRUE(Logged("fail to analyze smallupdate Unique"));
    EXPECT_TRUE(box_->KernelEntryWrites("orva_install_flag").empty());
}

TEST_F(UpdateRun, RefusedPatchLeavesItsMessageAndNothingElse) {
    patch::SystemSpec system = RaidSystem();
    system.version.build = 70100;
    Start(system);
    patch::WritePatch(*box_, patch::PatchSpec{});  // the same build

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 10) << r;
    EXPECT_EQ(Progress(), "A:-10:      ");
    EXPECT_TRUE(Logged("No need to reset reason for v.70100 "));
    EXPECT_TRUE(box_->KernelEntryWrites("orva_install_flag").empty());
    ExpectBootImages(system_.boot_images);
    e2e::ExpectNothingStaged(*box_);
}

}  // namespace

namespace {

TEST_F(UpdateRun, GroupUpdateVerifiesOnceAndNeverRollsBack) {
    patch::SystemSpec system = RaidSystem();
    system.factory_files = {{"EFI/", ""}, {"EFI/boot/", ""}};
    Start(system);
    patch::PatchSpec spec;
    spec.update_orvaboot1 = true;
    spec.extra_files = {{"grub.conf", "menu"}};
    patch::WritePatch(*box_, spec);

    RunResult r = Update({"-g", "-v", "/volume1"});
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Progress(), "R:0:        ");
    // No backup was taken: the backup copies every record the patch carries, and its copy of
    // "updater", which the boot partition does not hold, would complain on stderr.
    EXPECT_EQ(r.err.find("/tmp/bootmnt/updater"), std::string::npos) << r.err;
    // The special factory update copied kernel, RAM disk and menu.
    EXPECT_EQ(box_->PartitionFile("/dev/orvaboot1", "/zImage"), spec.images.at("zImage"));
    EXPECT_EQ(box_->PartitionFile("/dev/orvaboot1", "/EFI/boot/grub.conf"), "menu");
    ExpectBootImages(spec.images);
    // A group update stages nothing on the volume.
    e2e::ExpectNothingStaged(*box_);
    e2e::ExpectReleased(*box_);
}

TEST_F(UpdateRun, GroupUpdateWithABadImageFailsAfterOneVerification) {
    Start();
    patch::PatchSpec spec;
    spec.list.corrupt = {"zImage", patch::Corrupt::kCrc};
    patch::WritePatch(*box_, spec);

    RunResult r = Update({"-g", "-v", "/volume1"});
    EXPECT_EQ(r.exit_status, 21) << r;
    EXPECT_EQ(Progress(), "P:-21:      ");
    EXPECT_TRUE(Logged("failed to verify images, retry 0"));
    EXPECT_FALSE(Logged("failed to verify images, retry 1"));
    // No rollback: the new images stay.
    EXPECT_EQ(BootFile("zImage"), spec.images.at("zImage"));
    e2e::ExpectReleased(*box_);
}

// The recover patch is on the system partition's medium once the backup is made: a power cut
// before the partition is unmounted (whose unmount would write it back, when it succeeds) finds
// it whole there.
TEST_F(UpdateRun, MigrationBackupIsOnTheSystemPartitionBeforeItIsUnmounted) {
    const std::string missing = sandbox::ImageToolsMissing();
    ASSERT_EQ(missing, "") << "the power-cut view needs these host tools";
    Start();
    patch::PatchSpec spec;
    patch::WritePatch(*box_, spec);
    sandbox::PowerCut cut;
    cut.program = "/bin/umount";
    cut.argument = "/tmpRoot";
    cut.devices = {"/dev/md0"};
    box_->ArmPowerCut(cut);

    RunResult r = Update({"-x", "-v", "/volume1"});
    ASSERT_TRUE(box_->PowerCutStruck()) << r;
    sandbox::HostTempDir work("orva-recover-view");
    const std::string out = work.path() + "/patch";
    ASSERT_EQ(sandbox::ExtractImage(box_->PowerCutImage("/dev/md0"), work.path(), out,
                                    "/.orva/patch"),
              "");
    EXPECT_EQ(sandbox::HostFileText(out + "/zImage"), spec.images.at("zImage"));
    const std::string list = sandbox::HostFileText(out + "/checksum.orva");
    EXPECT_NE(list.find("zImage"), std::string::npos) << list;
}

TEST_F(UpdateRun, MigrationBackupFailureRollsBackOnlyOnDualHeadModels) {
    for (bool dual_head : {true, false}) {
        SCOPED_TRACE(dual_head ? "dual head" : "single head");
        patch::SystemSpec system = RaidSystem();
        if (dual_head) system.orvainfo["support_dual_head"] = "yes";
        Start(system);
        patch::PatchSpec spec;
        // A patch file without an entry in the patch's list cannot be kept for migration.
        spec.extra_files = {{"notes.txt", "release notes"}};
        spec.list.corrupt = {"notes.txt", patch::Corrupt::kDrop};
        patch::WritePatch(*box_, spec);

        RunResult r = Update({"-x", "-v", "/volume1"});
        EXPECT_TRUE(Logged("failed to get checksum, file(notes.txt), Error[1]"));
        EXPECT_TRUE(Logged("fail to back up image to /tmpRoot/.orva/patch"));
        if (dual_head) {
            EXPECT_EQ(r.exit_status, 61) << r;
            EXPECT_EQ(Progress(), "C:-61:      ");
            EXPECT_TRUE(Logged("Failed to backup image"));
            ExpectBootImages(system_.boot_images);
            e2e::ExpectNothingStaged(*box_);
        } else {
            EXPECT_EQ(r.exit_status, 0) << r;
            ExpectBootImages(spec.images);
            EXPECT_TRUE(box_->Exists("/volume1/OrvaUpgrade.tar"));
        }
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

TEST_F(UpdateRun, VersionCheckInTheInstallationEnvironment) {
    StartInstallationEnvironment();
    patch::WritePatch(*box_, patch::PatchSpec{});

    RunResult r = box_->Run({patch::SandboxPatchPath("updater"), "-d", patch::kSandboxPatchDir},
                            std::chrono::seconds(60), "/");
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));

    patch::PatchSpec older;
    older.version.build = 69000;
    patch::WritePatch(*box_, older);
    r = box_->Run({patch::SandboxPatchPath("updater"), "-d", patch::kSandboxPatchDir},
                  std::chrono::seconds(60), "/");
    EXPECT_EQ(r.exit_status, 10) << r;
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(UpdateRun, VersionCheckAcceptsADiskWithoutASystem) {
    sandbox::Options base;
    base.installed_system = false;
    Start(RaidSystem(), base);
    patch::WritePatch(*box_, patch::PatchSpec{});
    RunResult r = box_->Run({patch::SandboxPatchPath("updater"), "-d", patch::kSandboxPatchDir},
                            std::chrono::seconds(60), "/");
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

}  // namespace

namespace {

TEST_F(UpdateRun, FailedUpdateOnBuild7135ClearsTheUpgradeStopReason) {
    patch::SystemSpec system = RaidSystem();
    system.version.major = 6;
    system.version.minor = 0;
    system.version.product_version = "6.0";
    system.version.build = 7135;
    Start(system);
    const char *base =
        R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "is_package": "%s"})";
    for (const auto &[service, package] : {std::pair{"pkg-a", "yes"}, {"sys-b", "no"}}) {
        char text[256];
        snprintf(text, sizeof text, base, package);
        box_->WriteFile(std::string("/usr/orva/etc/orvaservice.d/") + service + ".cfg", text);
        box_->WriteFile(std::string("/run/orvaservice/service/") + service + ".cfg",
                        R"({"custom": ["kor-upgrade", "other"]})");
    }
    patch::WritePatch(*box_, patch::PatchSpec{});

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 20) << r;  // too old for a direct upgrade
    EXPECT_TRUE(Logged("Start reset reason for v.7135 "));
    std::string package = box_->ReadFile("/run/orvaservice/service/pkg-a.cfg");
    EXPECT_EQ(package.find("kor-upgrade"), std::string::npos) << package;
    EXPECT_NE(package.find("other"), std::string::npos) << package;
    EXPECT_NE(box_->ReadFile("/run/orvaservice/service/sys-b.cfg").find("kor-upgrade"),
              std::string::npos);
}

}  // namespace

namespace {

TEST_F(UpdateRun, InstallationEnvironmentUpdatesTheSystemOnTheDisks) {
    StartInstallationEnvironment();
    patch::PatchSpec spec;
    patch::WritePatch(*box_, spec);

    // The precheck is not honoured here: -p runs the update.
    RunResult r = Update({"-p", "-x", "-v", "/volume1"});
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Progress(), "R:0:        ");
    ExpectBootImages(spec.images);
    EXPECT_TRUE(box_->Exists("/volume1/OrvaUpgrade.tar"));
    e2e::ExpectReleased(*box_);
}

}  // namespace

namespace {

// Old systems (build 5873 and below) get their databases dumped by a script the run writes
// to /tmp; only the installation environment can start from such a build.
TEST_F(UpdateRun, OldSystemsGetTheDatabaseDumpScript) {
    for (int build : {5873, 5874}) {
        SCOPED_TRACE(build);
        StartInstallationEnvironment();
        patch::Version running = system_.version;
        running.build = build;
        box_->WriteFile("/etc.defaults/VERSION", patch::VersionText(running));
        // The database scripts of the system: "start" keeps a copy of the dump script.
        box_->SetTool("/usr/orva/etc.defaults/rc.sysv/S20pgsql.sh", "", 0,
                      "[ \"$1\" = start ] && cp /tmp/.@DDPGDUMP.sh /tmp/dump-script-copy");
        box_->SetTool("/usr/bin/pg_dumpall", "", 0);
        // A link planted at the script's name must not redirect what root writes.
        box_->WriteFile("/etc/victim", "keep");
        box_->Symlink("/etc/victim", "/tmp/.@DDPGDUMP.sh");
        patch::WritePatch(*box_, patch::PatchSpec{});

        RunResult r = Update({"-x", "-v", "/volume1"});
        ASSERT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(box_->ReadFile("/etc/victim"), "keep");
        if (build == 5873) {
            std::string script = box_->ReadFile("/tmp/dump-script-copy");
            EXPECT_EQ(script.size(), 431u);
            EXPECT_EQ(script.rfind("#!/bin/sh \n_PGDATA=/var/services/pgsql \n", 0), 0u);
            EXPECT_EQ(box_->ToolCalls("/usr/bin/pg_dumpall").size(), 1u);
            EXPECT_FALSE(Logged("Failed to dump pgsql database."));
        } else {
            EXPECT_FALSE(box_->Exists("/tmp/dump-script-copy"));
            EXPECT_TRUE(box_->ToolCalls("/usr/bin/pg_dumpall").empty());
        }
        // The script is gone after the run, and so is the planted link.
        EXPECT_FALSE(box_->Exists("/tmp/.@DDPGDUMP.sh"));
        box_.reset();
    }
}

}  // namespace
