// Boot images: the fixed table, and the routines on a real boot partition in the appliance
// sandbox (they work on fixed paths: the mount point, the temporary list in /tmp, "/" for the
// installed version). The helper program runs the routines there on one table, step by step.
#include "boot/boot_image.h"

#include <gtest/gtest.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch/patch_builder.h"

namespace {

TEST(BootImageTable, EightRowsWithTheVendorRowNamedTwoWays) {
    struct Row {
        const char *name;
        const char *source;
        int required;
    } rows[] = {
        {"zImage", "zImage", 1},     {"rd.gz", "rd.gz", 1},
        {"vendor", "vender", 0},     {"grub_cksum.orva", "grub_cksum.orva", 1},
        {"hda1.tgz", "hda1.tgz", 0}, {"updater", "updater", 0},
        {"VERSION", "VERSION", 0},   {"checksum.orva", "checksum.orva", 0},
    };
    ASSERT_EQ(ORVA_BOOT_IMAGE_COUNT, 8);
    for (int i = 0; i < ORVA_BOOT_IMAGE_COUNT; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(ORVABootImageTable[i].name, rows[i].name);
        EXPECT_STREQ(ORVABootImageTable[i].source, rows[i].source);
        EXPECT_EQ(ORVABootImageTable[i].required, rows[i].required);
        EXPECT_EQ(ORVABootImageTable[i].present, 0);
        EXPECT_EQ(ORVABootImageTable[i].size, 0u);
    }
    EXPECT_STREQ(ORVA_BOOT_BACKUP_DIR, "orvab@ckup");
}

// Contents compared without printing them in full (images are binary).
testing::AssertionResult Same(const std::string &a, const std::string &b) {
    if (a == b) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "contents differ: " << a.size() << " bytes (\"" << a.substr(0, 24)
           << "...\") against " << b.size() << " bytes (\"" << b.substr(0, 24) << "...\")";
}

constexpr char kHelper[] = "/root/orva-boot-image-helper";
constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kBoot[] = "/dev/orvaboot2";
constexpr char kBackup[] = "/volume1/orvab@ckup";

// What one helper run printed: the result of each step, and the records after "init".
struct Steps {
    std::vector<std::pair<std::string, int>> results;
    std::vector<std::string> records;  // "<name> <present> <size>"
    int Result(const std::string &step) const {
        for (const auto &[s, r] : results) {
            if (s == step) return r;
        }
        return -99;  // not reached
    }
};

class BootImages : public ::testing::Test {
  protected:
    // The installed system gets, besides the default old images, old copies of the files that
    // an installation removes from the partition.
    static patch::SystemSpec System() {
        patch::SystemSpec system;
        system.boot_images["updater"] = "old program";
        system.boot_images["VERSION"] = "old version";
        system.boot_images["hda1.tgz"] = "old archive";
        return system;
    }

    // A patch with a small archive and a small stand-in program.
    static patch::PatchSpec Patch() {
        patch::PatchSpec spec;
        spec.archive_bytes = 4096;
        spec.updater = false;
        spec.extra_files["updater"] = "#!/bin/sh\nexit 0\n";
        return spec;
    }

    void Start(const patch::SystemSpec &system = System()) {
        system_ = system;
        try {
            box_ = std::make_unique<sandbox::Appliance>(patch::SystemOptions(system));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system);
        box_->CopyIn(ORVA_BOOT_IMAGE_HELPER, kHelper);
    }

    patch::BuiltPatch WritePatch(const patch::PatchSpec &spec = Patch()) {
        if (box_->Exists(kPatch)) box_->Remove(kPatch);
        return patch::WritePatch(*box_, spec);
    }

    Steps Run(const std::vector<std::string> &steps, const std::vector<std::string> &flags = {}) {
        std::vector<std::string> argv = {kHelper};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), steps.begin(), steps.end());
        sandbox::RunResult r = box_->Run(argv, std::chrono::seconds(30), kPatch);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        Steps out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first, second, third;
            words >> first >> second;
            if (words >> third) {
                out.records.push_back(line);
            } else {
                out.results.emplace_back(first, std::stoi(second));
            }
        }
        return out;
    }

    // Messages of the boot-image routines, the leading "<file>:<line> " taken off (the file's
    // name as the build gives it).
    std::vector<std::string> Errors() const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            if (e.priority != LOG_ERR) continue;
            std::string text = e.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            size_t space = text.find(' ');
            if (space != std::string::npos && text.find(':') < space) {
                text = text.substr(space + 1);
            }
            texts.push_back(text);
        }
        return texts;
    }
    bool Logged(const std::string &text) const {
        auto errors = Errors();
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }

    // The lines of the patch's list whose name field is one of names, in the order of names.
    static std::string Entries(const std::string &list, const std::vector<std::string> &names) {
        std::string out;
        for (const std::string &name : names) {
            std::istringstream lines(list);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string crc, size, entry;
                words >> crc >> size >> entry;
                if (entry == name) out += line + "\n";
            }
        }
        return out;
    }

    std::string Partition(const std::string &name) const {
        return box_->PartitionFile(kBoot, name);
    }

    // Fills the partition, then frees `bytes`: enough for new images in place of old ones, too
    // little for both side by side.
    void LeaveFree(int bytes) {
        sandbox::RunResult fill = box_->Run(
            {"/bin/sh", "-c",
             "mkdir -p /tmp/bootmnt && mount /dev/orvaboot2 /tmp/bootmnt && "
             "{ dd if=/dev/zero of=/tmp/bootmnt/filler bs=4k 2>/dev/null; "
             "size=$(stat -c %s /tmp/bootmnt/filler) && "
             "truncate -s $((size - " +
                 std::to_string(bytes) + ")) /tmp/bootmnt/filler; } ; umount /tmp/bootmnt"});
        ASSERT_EQ(fill.exit_status, 0) << fill;
    }

    patch::SystemSpec system_;
    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(BootImages, InstallWithoutEmmcRemovesProgramVersionArchiveAndListsOnlyTheImages) {
    Start();
    std::string old_list = Partition("checksum.orva");
    patch::BuiltPatch built = WritePatch();
    Steps s = Run(
        {"mount", "init", "backup", "install", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    for (const auto &[step, result] : s.results) {
        SCOPED_TRACE(step);
        EXPECT_EQ(result, 0);
    }
    ASSERT_EQ(s.results.size(), 8u);
    ASSERT_EQ(s.records.size(), 8u);
    EXPECT_EQ(s.records[2], "vendor 0 0");  // no "vender" in the patch, none on the partition
    EXPECT_EQ(s.records[0].rfind("zImage 1 ", 0), 0u) << s.records[0];

    EXPECT_EQ(box_->PartitionList(kBoot),
              (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "lost+found", "rd.gz",
                                        "vendor", "zImage"}));
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orva"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Same(Partition(name), box_->ReadFile(std::string(kPatch) + "/" + name)));
    }
    EXPECT_TRUE(Same(Partition("vendor"), system_.boot_images["vendor"]));
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva"}));

    // The backup holds the partition's old copies of every record the patch carries.
    for (const char *name :
         {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz", "updater", "VERSION"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            Same(box_->ReadFile(std::string(kBackup) + "/" + name), system_.boot_images[name]));
    }
    EXPECT_EQ(box_->ReadFile(std::string(kBackup) + "/checksum.orva"), old_list);
    EXPECT_FALSE(box_->Exists(std::string(kBackup) + "/vendor"));

    EXPECT_TRUE(
        Logged("checksum generated by [/bin/grep -i -F -- 'zImage' 'checksum.orva' >> "
               "'/tmp/checksum.orva.tmp']"));
    EXPECT_TRUE(Logged("file [zImage] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/zImage] process done."));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/updater] is being removed"));
    EXPECT_TRUE(Logged("file [/tmp/bootmnt/hda1.tgz] is being removed"));
    // Every new file lands beside the old one first and is renamed over it afterwards.
    EXPECT_TRUE(
        Logged("checksum file updated by [/bin/cp -f -- '/tmp/checksum.orva.tmp' "
               "'/tmp/bootmnt/.orva-new.checksum.orva']"));
    EXPECT_FALSE(
        Logged("no room for the new copies beside the old ones: the atomic replacement "
               "is not possible, copying in place"));
    for (const std::string &e : Errors()) {
        EXPECT_EQ(e.find("grep -i -F -- 'updater'"), std::string::npos) << e;
        EXPECT_EQ(e.find("grep -i -F -- 'VERSION'"), std::string::npos) << e;
        EXPECT_EQ(e.find("grep -i -F -- 'hda1.tgz'"), std::string::npos) << e;
    }

    // Restore puts the old partition back, file by file, and its old list verifies again.
    s = Run({"mount", "init", "restore", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    for (const auto &[step, result] : s.results) {
        SCOPED_TRACE(step);
        EXPECT_EQ(result, 0);
    }
    for (const auto &[name, content] : system_.boot_images) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Same(Partition(name), content));
    }
    EXPECT_TRUE(Same(Partition("checksum.orva"), old_list));
    EXPECT_TRUE(Logged("Skip restoring [vendor]"));
    EXPECT_TRUE(
        Logged("Copying file [/volume1/orvab@ckup/zImage] as [/tmp/bootmnt/zImage], "
               "result[0]"));
}

// Without room for the new copies beside the old ones the installation copies over the old
// ones, as the last resort, and says so; the restore does the same.
TEST_F(BootImages, InstallWithoutRoomForTheNewCopiesCopiesInPlace) {
    Start();
    std::string old_list = Partition("checksum.orva");
    patch::BuiltPatch built = WritePatch();
    LeaveFree(40960);
    Steps s = Run(
        {"mount", "init", "backup", "install", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
    EXPECT_TRUE(
        Logged("no room for the new copies beside the old ones: the atomic replacement "
               "is not possible, copying in place"));
    EXPECT_TRUE(
        Logged("checksum file updated by [/bin/cp -f -- '/tmp/checksum.orva.tmp' "
               "'/tmp/bootmnt/checksum.orva']"));
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva"}));
    for (const std::string &name : box_->PartitionList(kBoot)) {
        EXPECT_NE(name.rfind(".orva-new.", 0), 0u) << name;
    }

    s = Run({"mount", "init", "restore", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    EXPECT_EQ(s.Result("restore"), 0);
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
    EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
    EXPECT_TRUE(Same(Partition("checksum.orva"), old_list));
}

// Before the first overwrite in place the backup must be on the volume's medium: from then on it
// is the only whole copy of the old set. Without it nothing is written.
TEST_F(BootImages, CopyInPlaceNeedsTheBackupOnItsMediumFirst) {
    Start();
    WritePatch();
    LeaveFree(40960);
    Steps s = Run({"mount", "init", "install", "umount"});
    EXPECT_EQ(s.Result("install"), -1);
    EXPECT_TRUE(Logged(
        "Failed to sync the backup /volume1/orvab@ckup [No such file or directory]: /tmp/bootmnt "
        "is not written over"));
    for (const auto &[name, content] : system_.boot_images) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Same(Partition(name), content));
    }
}

// The restore decides once, for the whole set, whether it fits beside what the partition holds.
// A copy failing later with an I/O error fails that image only: the others still go back,
// beside the old ones, and the result is -1; it never starts over in place, even when the
// room left after the failure would be too small for the set.
TEST_F(BootImages, RestoreCopyFailingWithRoomToSpareFailsThatImageOnly) {
    patch::SystemSpec system = System();
    system.boot_images["grub_cksum.orva"] = "grub (installed)\n" + std::string(48 * 1024, 'g');
    Start(system);
    WritePatch();
    ASSERT_EQ(Run({"mount", "init", "backup", "install", "umount"}).Result("install"), 0);
    // Room for the backed-up set and the margin, and 8 KiB more: less than the partial copy
    // below takes.
    sandbox::RunResult fill =
        box_->Run({"/bin/sh", "-c",
                   "set -e\n"
                   "need=$((65536 + 8192)); for f in /volume1/orvab@ckup/*; do "
                   "need=$((need + $(stat -c '%b * %B' \"$f\"))); done\n"
                   "mkdir -p /tmp/bootmnt && mount /dev/orvaboot2 /tmp/bootmnt\n"
                   "dd if=/dev/zero of=/tmp/bootmnt/filler bs=1k 2>/dev/null || true\n"
                   "size=$(stat -c %s /tmp/bootmnt/filler)\n"
                   "while [ $(( $(stat -f -c '%f * %S' /tmp/bootmnt) )) -lt $need ]; do "
                   "size=$((size - 1024)); truncate -s $size /tmp/bootmnt/filler; done\n"
                   "umount /tmp/bootmnt\n"});
    ASSERT_EQ(fill.exit_status, 0) << fill;
    // The copy of the backed-up GRUB checksums fails once, after 40 KiB, with an I/O error.
    box_->CopyIn("/usr/bin/cp", "/usr/local/libexec/cp.real");
    box_->WriteFile("/usr/bin/cp",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do case \"$a\" in -*) ;; *) src=$dst; dst=$a ;; esac; done\n"
                    "if [ \"$src\" = /volume1/orvab@ckup/grub_cksum.orva ] && "
                    "[ ! -e /tmp/cp.failed ]; then\n"
                    "  : > /tmp/cp.failed; /usr/bin/head -c 40960 \"$src\" > \"$dst\"\n"
                    "  echo 'cp: error writing: Input/output error' >&2; exit 1\n"
                    "fi\n"
                    "exec /usr/local/libexec/cp.real \"$@\"\n",
                    0755);

    Steps s = Run({"mount", "init", "restore", "umount"});
    EXPECT_EQ(s.Result("restore"), -1);
    EXPECT_FALSE(
        Logged("no room for the new copies beside the old ones: the atomic replacement "
               "is not possible, copying in place"));
    EXPECT_TRUE(Logged("Restore [grub_cksum.orva] fail, remove it from orvaboot"));
    EXPECT_TRUE(
        Logged("Copying file [/volume1/orvab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
    for (const char *name : {"zImage", "rd.gz", "updater", "VERSION", "hda1.tgz"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Same(Partition(name), system_.boot_images[name]));
    }
    EXPECT_TRUE(Same(Partition("grub_cksum.orva"),
                     box_->ReadFile(std::string(kPatch) + "/grub_cksum.orva")));
    for (const std::string &name : box_->PartitionList(kBoot)) {
        EXPECT_NE(name.rfind(".orva-new.", 0), 0u) << name;
    }
}

// What is copied onto the partition must be a regular file of the patch; what only goes from
// it ("hda1.tgz" without eMMC, "updater", "VERSION") is never read there, so a link to a
// regular file anywhere will do, and only what is no regular file after following the link
// is refused.
TEST_F(BootImages, OnlyWhatIsCopiedMustBeAFileOfThePatch) {
    struct Row {
        const char *trace;
        const char *name;
        const char *setup;  // shell commands in the patch directory
        bool emmc;
        int init;
    } rows[] = {
        {"archive linked from outside, removed", "hda1.tgz",
         "mv hda1.tgz /root/outside.tgz && ln -s /root/outside.tgz hda1.tgz", false, 0},
        {"version record linked from outside, removed", "VERSION",
         "cp VERSION /root/VERSION && rm VERSION && ln -s /root/VERSION VERSION", false, 0},
        {"archive linked from outside, copied with eMMC", "hda1.tgz",
         "mv hda1.tgz /root/outside.tgz && ln -s /root/outside.tgz hda1.tgz", true, -1},
        {"archive linked nowhere", "hda1.tgz", "rm hda1.tgz && ln -s gone.tgz hda1.tgz", false, -1},
        {"archive as a FIFO", "hda1.tgz", "rm hda1.tgz && mkfifo hda1.tgz", false, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        box_.reset();
        Start();
        WritePatch();
        sandbox::RunResult r =
            box_->Run({"/bin/sh", "-c", row.setup}, std::chrono::seconds(30), kPatch);
        ASSERT_EQ(r.exit_status, 0) << r;
        std::vector<std::string> flags;
        if (row.emmc) flags.push_back("-e");
        Steps s = Run({"mount", "init", "install", "umount"}, flags);
        EXPECT_EQ(s.Result("init"), row.init);
        if (row.init == 0) {
            EXPECT_EQ(s.Result("install"), 0);
            auto names = box_->PartitionList(kBoot);
            EXPECT_EQ(std::count(names.begin(), names.end(), row.name), 0);
        } else {
            EXPECT_TRUE(Logged(std::string(row.name) + " is not a regular file of the patch"));
            EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
            ASSERT_EQ(box_->Run({"/bin/umount", "/tmp/bootmnt"}).exit_status, 0);
        }
    }
}

// Copies that an interrupted writer left under their temporary names go at the next mount:
// on the partition's top and in "EFI/boot", nowhere else, and nothing but them.
TEST_F(BootImages, MountRemovesUnfinishedCopies) {
    Start();
    sandbox::RunResult plant = box_->Run(
        {"/bin/sh", "-c",
         "mkdir -p /tmp/bootmnt && mount /dev/orvaboot2 /tmp/bootmnt && cd /tmp/bootmnt && "
         "mkdir -p EFI/boot EFI/other && echo half > .orva-new.zImage && "
         "echo half > .orva-new.checksum.orva && "
         "echo half > EFI/boot/.orva-new.OrvaBootLoader.conf && "
         "echo elsewhere > EFI/other/.orva-new.keep && echo ours > .hidden && "
         "cd / && umount /tmp/bootmnt"});
    ASSERT_EQ(plant.exit_status, 0) << plant;
    WritePatch();
    Steps s = Run({"lock-mount", "lock-umount"});
    EXPECT_EQ(s.Result("lock-mount"), 0);
    EXPECT_EQ(box_->PartitionList(kBoot),
              (std::vector<std::string>{".hidden", "EFI", "VERSION", "checksum.orva",
                                        "grub_cksum.orva", "hda1.tgz", "lost+found", "rd.gz",
                                        "updater", "vendor", "zImage"}));
    EXPECT_TRUE(box_->PartitionList(kBoot, "/EFI/boot").empty());
    EXPECT_EQ(box_->PartitionList(kBoot, "/EFI/other"), std::vector<std::string>{".orva-new.keep"});
    EXPECT_TRUE(Logged("Removed 2 unfinished copies in /tmp/bootmnt"));
    EXPECT_TRUE(Logged("Removed 1 unfinished copies in /tmp/bootmnt/EFI/boot"));
}

// A backup is kept only when it carries the mark that a run writes before it changes the
// partition and removes once the new set is in: then an interrupted run left it, and it holds
// the last good set while the partition may hold a torn one. Any other backup is stale and
// replaced whole, including the files of another set it holds that this run would not
// overwrite (here an older system archive the partition no longer has).
TEST_F(BootImages, BackupIsKeptOnlyWithTheMarkOfAnInterruptedRun) {
    struct Row {
        const char *trace;
        bool unmark;  // the earlier run got its new set in
        bool kept;
    } rows[] = {
        {"marked: left by a run interrupted while changing the partition", false, true},
        {"unmarked: left by a run whose new set went in", true, false},
    };
    const std::string mark = std::string(kBackup) + "/.installing";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        box_.reset();
        patch::SystemSpec system = System();
        system.boot_images.erase("hda1.tgz");
        Start(system);
        std::string old_list = Partition("checksum.orva");
        WritePatch();
        ASSERT_EQ(Run({"mount", "init", "backup", "umount"}).Result("backup"), 0);
        EXPECT_TRUE(box_->Exists(mark));
        EXPECT_FALSE(box_->Exists(std::string(kBackup) + "/.orva-new..installing"));
        if (row.unmark) {
            ASSERT_EQ(Run({"unmark"}).Result("unmark"), 0);
            EXPECT_FALSE(box_->Exists(mark));
        }
        box_->WriteFile(std::string(kBackup) + "/hda1.tgz", "archive of another set");
        sandbox::RunResult r =
            box_->Run({"/bin/sh", "-c",
                       "mkdir -p /tmp/bootmnt && mount /dev/orvaboot2 /tmp/bootmnt && "
                       "echo torn > /tmp/bootmnt/zImage && umount /tmp/bootmnt"});
        ASSERT_EQ(r.exit_status, 0) << r;

        Steps s = Run({"mount", "init", "backup", "umount"});
        EXPECT_EQ(s.Result("backup"), 0);
        EXPECT_EQ(Logged("/volume1/orvab@ckup holds the last good set of an update that was "
                         "interrupted while it was changing /tmp/bootmnt: keeping the backup"),
                  row.kept);
        EXPECT_TRUE(box_->Exists(mark));
        EXPECT_TRUE(Same(box_->ReadFile(std::string(kBackup) + "/zImage"),
                         row.kept ? system_.boot_images["zImage"] : "torn\n"));
        EXPECT_EQ(box_->Exists(std::string(kBackup) + "/hda1.tgz"), row.kept);
        if (row.kept) {
            // The rollback puts the last good set back, and it verifies.
            s = Run(
                {"mount", "init", "restore", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
            EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
            EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
            EXPECT_TRUE(Same(Partition("checksum.orva"), old_list));
        }
    }
}

TEST_F(BootImages, InstallWithEmmcKeepsTheArchiveOnThePartition) {
    Start();
    patch::BuiltPatch built = WritePatch();
    Steps s = Run({"mount", "init", "install", "umount", "mount", "verify=/tmp/bootmnt", "umount"},
                  {"-e"});
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
    EXPECT_EQ(box_->PartitionList(kBoot),
              (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "hda1.tgz",
                                        "lost+found", "rd.gz", "vendor", "zImage"}));
    EXPECT_TRUE(Same(Partition("hda1.tgz"), box_->ReadFile(std::string(kPatch) + "/hda1.tgz")));
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva", "hda1.tgz"}));
}

TEST_F(BootImages, SmallUpdateCopiesImagesAndLeavesThePartitionListAlone) {
    Start();
    std::string old_list = Partition("checksum.orva");
    WritePatch();
    box_->WriteFile("/tmp/checksum.orva.tmp", "left from an earlier run\n");
    Steps s = Run({"mount", "init", "install-small", "umount"});
    EXPECT_EQ(s.Result("install-small"), 0);
    EXPECT_TRUE(Same(Partition("checksum.orva"), old_list));
    EXPECT_TRUE(Same(Partition("zImage"), box_->ReadFile(std::string(kPatch) + "/zImage")));
    EXPECT_FALSE(box_->Exists("/tmp/checksum.orva.tmp"));
    for (const std::string &e : Errors()) {
        EXPECT_EQ(e.find("checksum generated by"), std::string::npos) << e;
        EXPECT_EQ(e.find("checksum file updated by"), std::string::npos) << e;
    }
}

TEST_F(BootImages, MissingRequiredImageFailsInitialisationBeforeAnythingIsWritten) {
    Start();
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.orva"}) {
        SCOPED_TRACE(name);
        patch::PatchSpec spec = Patch();
        spec.images.erase(name);
        WritePatch(spec);
        Steps s = Run({"mount", "init", "backup", "umount"});
        EXPECT_EQ(s.Result("init"), -1);
        EXPECT_EQ(s.Result("backup"), -99);
        EXPECT_TRUE(Logged(std::string("Lake of ") + name + " for upgrade"));
        ASSERT_EQ(box_->Run({"/bin/umount", "/tmp/bootmnt"}).exit_status, 0);
        EXPECT_FALSE(box_->Exists(kBackup));
    }
    EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
}

// The patch names the vendor image "vender", the partition "vendor": backup and restore use
// "vendor"; the installation copies "vender" and selects its list entry by "vender", the name
// the patch's list has for it.
TEST_F(BootImages, VenderIsInstalledUnderThePatchNameAndBackedUpUnderThePartitionName) {
    Start();
    std::string old_list = Partition("checksum.orva");
    patch::PatchSpec spec = Patch();
    spec.images["vender"] = "new vendor data";
    patch::BuiltPatch built = WritePatch(spec);
    Steps s = Run(
        {"mount", "init", "backup", "install", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    ASSERT_EQ(s.records.size(), 8u);
    EXPECT_EQ(s.records[2], "vendor 1 4096");
    EXPECT_EQ(s.Result("backup"), 0);
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
    EXPECT_TRUE(
        Logged("checksum generated by [/bin/grep -i -F -- 'vender' 'checksum.orva' >> "
               "'/tmp/checksum.orva.tmp']"));
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "vender", "grub_cksum.orva"}));
    EXPECT_EQ(Partition("vender"), "new vendor data");
    EXPECT_TRUE(Same(Partition("vendor"), system_.boot_images["vendor"]));
    EXPECT_TRUE(
        Same(box_->ReadFile(std::string(kBackup) + "/vendor"), system_.boot_images["vendor"]));

    s = Run({"mount", "init", "restore", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    EXPECT_EQ(s.Result("restore"), 0);
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
    EXPECT_TRUE(
        Logged("Copying file [/volume1/orvab@ckup/vendor] as [/tmp/bootmnt/vendor], "
               "result[0]"));
    EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
    EXPECT_TRUE(Same(Partition("vendor"), system_.boot_images["vendor"]));
    EXPECT_TRUE(Same(Partition("checksum.orva"), old_list));
}

// A missing optional image counts with the space its partition copy (by the patch's name)
// occupies; a partition copy that cannot be examined fails the initialisation.
TEST_F(BootImages, InitTakesThePartitionCopyForAMissingOptionalImage) {
    patch::SystemSpec system = System();
    system.boot_images["vender"] = std::string(5000, 'v');
    Start(system);
    WritePatch();
    Steps s = Run({"mount", "init", "umount"});
    EXPECT_EQ(s.Result("init"), 0);
    ASSERT_EQ(s.records.size(), 8u);
    std::istringstream vendor(s.records[2]);
    std::string name;
    int present = -1;
    unsigned long long size = 0;
    vendor >> name >> present >> size;
    EXPECT_EQ(name, "vendor");
    EXPECT_EQ(present, 0);
    EXPECT_GE(size, 5000u);
    EXPECT_EQ(size % 512, 0u);

    ASSERT_EQ(box_->Run({"/bin/mount", "/dev/orvaboot2", "/tmp/bootmnt"}).exit_status, 0);
    ASSERT_EQ(box_->Run({"/bin/rm", "/tmp/bootmnt/vender"}).exit_status, 0);
    ASSERT_EQ(box_->Run({"/bin/ln", "-s", "vender", "/tmp/bootmnt/vender"}).exit_status, 0);
    s = Run({"init", "umount"});
    EXPECT_EQ(s.Result("init"), -1);
    EXPECT_TRUE(Logged("Failed to stat file /tmp/bootmnt/vender"));
    EXPECT_EQ(s.Result("umount"), -99);
    EXPECT_EQ(box_->Run({"/bin/umount", "/tmp/bootmnt"}).exit_status, 0);
}

// The image's name is looked for as text: "rd.gz" does not select the entry of
// "board_gz.txt" (as a pattern, its dot would match the underscore), so the partition's list
// names only what the partition holds, and it verifies.
TEST_F(BootImages, ChecksumSelectionTakesOnlyTheNamedImagesLines) {
    Start();
    patch::PatchSpec spec = Patch();
    spec.extra_files["board_gz.txt"] = "not a boot image";
    patch::BuiltPatch built = WritePatch(spec);
    Steps s = Run({"mount", "init", "install", "umount", "mount", "verify=/tmp/bootmnt", "umount"});
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva"}));
    EXPECT_EQ(s.Result("verify=/tmp/bootmnt"), 0);
}

TEST_F(BootImages, RestoreWithoutBackupDeletesThePartitionCopies) {
    Start(patch::SystemSpec{});
    patch::PatchSpec spec = Patch();
    spec.archive_bytes.reset();
    spec.extra_files.clear();  // no "updater"
    WritePatch(spec);
    Steps s = Run({"mount", "init", "restore", "umount"});
    // "VERSION" is carried by the patch and has neither a backup nor a partition copy to
    // delete: that delete fails and makes the result -1; every other record is still handled.
    EXPECT_EQ(s.Result("restore"), -1);
    EXPECT_TRUE(Logged("Restore [VERSION] fail, remove it from orvaboot"));
    EXPECT_TRUE(Logged("Removing file [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_TRUE(Logged("Skip restoring [hda1.tgz]"));
    EXPECT_EQ(box_->PartitionList(kBoot), (std::vector<std::string>{"lost+found", "vendor"}));
}

TEST_F(BootImages, BackupStopsAtARequiredImageThatCannotBeCopied) {
    patch::SystemSpec system = System();
    system.boot_images.erase("rd.gz");
    system.boot_images.erase("updater");
    Start(system);
    WritePatch();
    Steps s = Run({"mount", "init", "backup", "umount"});
    EXPECT_EQ(s.Result("backup"), -1);
    EXPECT_TRUE(
        Logged("fail to backup images. cp -f -- '/tmp/bootmnt/rd.gz' '/volume1/orvab@ckup'"));
    EXPECT_TRUE(box_->Exists(std::string(kBackup) + "/zImage"));
    EXPECT_FALSE(box_->Exists(std::string(kBackup) + "/grub_cksum.orva"));

    // An optional image missing on the partition ("updater") is no failure.
    system.boot_images["rd.gz"] = "old rd";
    box_.reset();
    Start(system);
    WritePatch();
    s = Run({"mount", "init", "backup", "umount"});
    EXPECT_EQ(s.Result("backup"), 0);
    EXPECT_FALSE(box_->Exists(std::string(kBackup) + "/updater"));
    EXPECT_TRUE(box_->Exists(std::string(kBackup) + "/VERSION"));
}

TEST_F(BootImages, TemporaryListIsCreatedWithoutFollowingWhatIsPlantedThere) {
    Start();
    patch::BuiltPatch built = WritePatch();
    box_->Symlink("/root/victim", "/tmp/checksum.orva.tmp");
    Steps s = Run({"mount", "init", "install", "umount"});
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_FALSE(box_->Exists("/root/victim"));
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva"}));

    // A directory with content is removed without descending through the link inside it,
    // and the list created in its place: it no longer stops the install.
    box_->Remove("/tmp/checksum.orva.tmp");
    box_->Mkdir("/tmp/checksum.orva.tmp/sub");
    box_->WriteFile("/root/keep", "keep\n");
    box_->Symlink("/root", "/tmp/checksum.orva.tmp/sub/root");
    s = Run({"mount", "init", "install", "umount"});
    EXPECT_EQ(s.Result("install"), 0);
    EXPECT_EQ(box_->ReadFile("/root/keep"), "keep\n");
    EXPECT_EQ(Partition("checksum.orva"),
              Entries(built.list, {"zImage", "rd.gz", "grub_cksum.orva"}));
}

TEST_F(BootImages, InstallReturnsTheVersionReadersCode) {
    struct Row {
        const char *trace;
        bool system_version;  // remove the installed VERSION; else the patch's "unique"
        int code;
        const char *message;
    } rows[] = {
        {"installed", true, 6, "Failed to get sys (/) info"},
        {"patch", false, 9, "Failed to get patch (/volume1/upd@te) info"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        box_.reset();
        Start();
        patch::PatchSpec spec = Patch();
        if (row.system_version) {
            box_->Remove("/etc.defaults/VERSION");
        } else {
            spec.version_keys["unique"] = std::nullopt;
        }
        WritePatch(spec);
        Steps s = Run({"mount", "init", "install", "umount"});
        EXPECT_EQ(s.Result("install"), row.code);
        EXPECT_TRUE(Logged(row.message));
        EXPECT_TRUE(Same(Partition("zImage"), system_.boot_images["zImage"]));
    }
}

}  // namespace
