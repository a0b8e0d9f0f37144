// How the default update run lands the new images on the boot partition, by the free space it
// finds there: beside the old ones when the new set fits (a copy that fails then fails the
// run, whatever the free space after it), over the old ones only when the set cannot fit.
// Runs the real program in the appliance sandbox on a real ext2 boot partition whose free
// space the test sets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace fs = std::filesystem;

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

constexpr char kBootDevice[] = "/dev/orvaboot2";
constexpr char kFiller[] = "filler";
constexpr char kNoRoom[] =
    "no room for the new copies beside the old ones: the atomic replacement is not possible, "
    "copying in place";
// Room the program keeps free beside a set, and what it allows for the new list.
constexpr long kMargin = 64 * 1024;
constexpr long kListRoom = 4096;

class BootCopy : public ::testing::Test {
  protected:
    void Start() {
        system_.orvainfo["supportraid"] = "yes";
        box_ = std::make_unique<Appliance>(patch::SystemOptions(system_));
        patch::WriteSystem(*box_, system_);
        // A GRUB checksum file large enough that a copy of it failing half way leaves a
        // partial temporary of some size.
        spec_.images["grub_cksum.orva"] = "grub_cksum.orva (patch)\n" + std::string(48 * 1024, 'g');
        patch::WritePatch(*box_, spec_);
    }

    // Fills the boot partition until exactly `extra` bytes (to the next KiB) are free beside the
    // space the patch's kernel, RAM disk and GRUB checksums take on the volume (their blocks).
    // The filler first takes what is free beyond that (its own indirect blocks then take a
    // little more), then gives back a KiB at a time.
    void LeaveFree(long extra) {
        std::string script =
            "set -e\n"
            "cd " +
            std::string(patch::kSandboxPatchDir) +
            "\n"
            "need=$(( $(stat -c '%b * %B' zImage) + $(stat -c '%b * %B' rd.gz) + "
            "$(stat -c '%b * %B' grub_cksum.orva) + " +
            std::to_string(extra) +
            " ))\n"
            "mkdir -p /tmp/bootmnt\n"
            "mount " +
            kBootDevice +
            " /tmp/bootmnt\n"
            "room() { echo $(( $(stat -f -c '%f * %S' /tmp/bootmnt) )); }\n"
            "size=$(( ($(room) - need) / 1024 * 1024 ))\n"
            "[ $size -gt 0 ] || size=0\n"
            "head -c $size /dev/zero > /tmp/bootmnt/" +
            kFiller +
            "\n"
            "while [ $(room) -lt $need ]; do\n"
            "  size=$((size - 1024)); truncate -s $size /tmp/bootmnt/" +
            kFiller +
            "\n"
            "done\n"
            "umount /tmp/bootmnt\n";
        RunResult r = box_->Run({"/bin/sh", "-c", script});
        ASSERT_EQ(r.exit_status, 0) << r;
    }

    // /bin/cp fails once, for the source named, after writing its first `bytes`.
    void FailCopyOnce(const std::string &source, int bytes) {
        e2e::FailCopyOnce(*box_, source, bytes);
    }

    // Bytes that do not compress, from a seed.
    static std::string Noise(size_t size, unsigned seed) {
        std::string out(size, '\0');
        uint32_t x = 2463534242u * seed;
        for (char &c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return out;
    }

    RunResult Update() {
        return box_->Run({patch::SandboxPatchPath("updater"), "-v", "/volume1"},
                         std::chrono::seconds(120), "/volume1");
    }
    bool Logged(const std::string &text) const { return e2e::Logged(*box_, text); }

    // The partition's files other than the filler and lost+found, by name.
    std::map<std::string, std::string> BootFiles() const {
        std::map<std::string, std::string> files;
        for (const std::string &name : box_->PartitionList(kBootDevice)) {
            if (name == kFiller || name == "lost+found") continue;
            files[name] = box_->PartitionFile(kBootDevice, "/" + name);
        }
        return files;
    }
    // How two sets of files differ, by name and size ("" when they do not).
    static std::string Differences(const std::map<std::string, std::string> &now,
                                   const std::map<std::string, std::string> &expected) {
        std::string out;
        for (const auto &[name, content] : expected) {
            auto it = now.find(name);
            if (it == now.end()) {
                out += name + " missing; ";
            } else if (it->second != content) {
                out += name + " differs (" + std::to_string(it->second.size()) + " bytes, not " +
                       std::to_string(content.size()) + "); ";
            }
        }
        for (const auto &[name, content] : now) {
            if (!expected.count(name)) out += name + " added; ";
        }
        return out;
    }
    // What is wrong with the partition's list against its files ("" when it verifies).
    static std::string ListProblems(const std::map<std::string, std::string> &files) {
        return e2e::ListProblemsOf(files);
    }

    void TearDown() override {
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    patch::SystemSpec system_;
    patch::PatchSpec spec_;
    std::unique_ptr<Appliance> box_;
};

// Room for the whole new set beside the old one, but the copy of the third image fails half
// way with an I/O error. Measured after that failure, with two new copies and the partial one
// on the partition, the room would look too small: the run must still not copy in place, but
// fail with 16 and leave the old set, whole and verifying.
TEST_F(BootCopy, CopyFailingWithRoomToSpareEndsTheRunWithTheOldSet) {
    Start();
    LeaveFree(kMargin + kListRoom + 16 * 1024);
    std::map<std::string, std::string> before = BootFiles();
    ASSERT_EQ(ListProblems(before), "");
    FailCopyOnce("grub_cksum.orva", 40 * 1024);

    RunResult r = Update();
    EXPECT_EQ(r.exit_status, 16) << r;
    EXPECT_TRUE(Logged("failed to install images"));
    EXPECT_FALSE(Logged(kNoRoom));
    EXPECT_EQ(Differences(BootFiles(), before), "");
    EXPECT_EQ(ListProblems(BootFiles()), "");
    e2e::ExpectReleased(*box_);
}

// The room beside the old set is what the partition's filesystem needs for the new one, not what
// its files take on the volume: ext2 with 1 KiB blocks maps a 24 MiB RAM disk with some 100 KiB
// of indirect blocks, and each new copy needs an inode of its own. A partition with room for the
// set by the files' blocks, but not by these, gets the set copied in place, and the run
// succeeds; copied beside the old set, every attempt would fail for want of space.
TEST_F(BootCopy, SetThatFitsOnlyByItsFilesBlocksIsInstalledInPlace) {
    struct Row {
        const char *trace;
        bool large;               // a 24 MiB RAM disk, old and new, on a 64 MiB partition
        const char *fill_inodes;  // shell commands in the mounted partition, or ""
    } rows[] = {
        {"indirect blocks of a large RAM disk", true, ""},
        {"no free inode", false,
         "mkdir filler && cd filler && { seq 1 20000 | xargs touch 2>/dev/null || true; }"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        system_ = patch::SystemSpec{};
        spec_ = patch::PatchSpec{};
        if (row.large) {
            system_.boot_mib = 64;
            system_.volume_mib = 96;
            system_.boot_images["rd.gz"] = Noise(24 << 20, 1);
            spec_.images["rd.gz"] = Noise(24 << 20, 2);
        }
        Start();
        if (row.large) {
            LeaveFree(kMargin + kListRoom + 8 * 1024);
        } else {
            RunResult r = box_->Run({"/bin/sh", "-c",
                                     std::string("mkdir -p /tmp/bootmnt && mount ") + kBootDevice +
                                         " /tmp/bootmnt && cd /tmp/bootmnt && " + row.fill_inodes +
                                         " && cd / && umount /tmp/bootmnt"});
            ASSERT_EQ(r.exit_status, 0) << r;
        }

        RunResult r = Update();
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_TRUE(Logged(kNoRoom));
        std::map<std::string, std::string> after = BootFiles();
        for (const auto &[name, content] : spec_.images) {
            EXPECT_TRUE(after[name] == content) << name << " is not the new image";
        }
        EXPECT_EQ(ListProblems(after), "");
        box_.reset();
    }
}

// A nearly full partition: the new set cannot fit beside the old one, so it is copied over
// it, and the run succeeds with the new set verifying.
TEST_F(BootCopy, SetTooLargeToFitBesideTheOldOneIsInstalledInPlace) {
    Start();
    LeaveFree(32 * 1024);

    RunResult r = Update();
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(Logged(kNoRoom));
    std::map<std::string, std::string> after = BootFiles();
    std::map<std::string, std::string> expected = spec_.images;
    expected["vendor"] = system_.boot_images["vendor"];
    expected["checksum.orva"] = after["checksum.orva"];  // verified below
    EXPECT_EQ(Differences(after, expected), "");         // no temporary left either
    EXPECT_EQ(ListProblems(after), "");
    EXPECT_FALSE(box_->Exists("/volume1/orvab@ckup"));
}

}  // namespace
