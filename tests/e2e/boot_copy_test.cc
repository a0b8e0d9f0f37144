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

constexpr char kPatchDir[] = "/volume1/upd@te";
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
    // space the patch's kernel, RAM disk and GRUB checksums take, as the program measures them.
    void LeaveFree(long extra) {
        std::string script =
            "set -e\n"
            "cd " +
            std::string(kPatchDir) +
            "\n"
            "need=$(( $(stat -c '%b * %B' zImage) + $(stat -c '%b * %B' rd.gz) + "
            "$(stat -c '%b * %B' grub_cksum.orva) + " +
            std::to_string(extra) +
            " ))\n"
            "mkdir -p /tmp/bootmnt\n"
            "mount " +
            kBootDevice +
            " /tmp/bootmnt\n"
            "dd if=/dev/zero of=/tmp/bootmnt/" +
            kFiller +
            " bs=1k 2>/dev/null || true\n"
            "size=$(stat -c %s /tmp/bootmnt/" +
            kFiller +
            ")\n"
            "room() { echo $(( $(stat -f -c '%f * %S' /tmp/bootmnt) )); }\n"
            "while [ $(room) -lt $need ]; do\n"
            "  size=$((size - 1024)); truncate -s $size /tmp/bootmnt/" +
            kFiller +
            "\n"
            "done\n"
            "umount /tmp/bootmnt\n";
        RunResult r = box_->Run({"/bin/sh", "-c", script});
        ASSERT_EQ(r.exit_status, 0) << r;
    }

    // /bin/cp fails once, for the source named, as a copy meeting an I/O error does: after
    // writing the first `bytes` of it to the destination. Every other call is the real cp.
    void FailCopyOnce(const std::string &source, int bytes) {
        box_->CopyIn("/usr/bin/cp", "/usr/local/libexec/cp.real");
        std::string script =
            "#!/bin/sh\n"
            "if [ ! -e /tmp/cp.failed ]; then\n"
            "  src=; dst=\n"
            "  for a in \"$@\"; do case \"$a\" in -*) ;; *) src=$dst; dst=$a ;; esac; done\n"
            "  if [ \"$src\" = '" +
            source +
            "' ]; then\n"
            "    : > /tmp/cp.failed\n"
            "    [ -d \"$dst\" ] && dst=\"$dst/${src##*/}\"\n"
            "    /usr/bin/head -c " +
            std::to_string(bytes) +
            " \"$src\" > \"$dst\"\n"
            "    echo \"cp: error writing '$dst': Input/output error\" >&2\n"
            "    exit 1\n"
            "  fi\n"
            "fi\n"
            "exec /usr/local/libexec/cp.real \"$@\"\n";
        box_->WriteFile("/usr/bin/cp", script, 0755);
    }

    RunResult Update() {
        return box_->Run({std::string(kPatchDir) + "/updater", "-v", "/volume1"},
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
        char tmpl[] = "/tmp/orva-boot-copy.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
        for (const auto &[name, content] : files) std::ofstream(fs::path(tmpl) / name) << content;
        std::string problems = patch::ListProblems(tmpl);
        fs::remove_all(tmpl);
        return problems;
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
