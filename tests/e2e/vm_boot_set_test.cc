// The boot set on a real kernel: the boot-image install (the program's own copy and file-set
// commit, run by the boot-image helper) on an ext2 boot partition in a virtual appliance whose
// disk records every write and flush, then every crash state of that disk read on the host.
// Needs QEMU and the kernel package (scripts/setup.sh installs both); without them it is skipped
// with a message naming what is missing. ORVA_VM_CRASH_SUBSETS sets the sampled larger subsets
// per epoch (default 8; the other classes are complete).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/blocklog/crash_states.h"
#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/vm/ext2_state.h"
#include "sandbox/vm/machine.h"

namespace {

namespace fs = std::filesystem;
namespace bl = sandbox::blocklog;
namespace vm = sandbox::vm;

// Wraps sandbox::ShellWord so each path goes into the shell commands below as a single quoted
// word.
std::string Q(const std::string &s) { return sandbox::ShellWord(s); }

// A fresh directory under /tmp that is removed with everything in it when the object goes out of
// scope; removal errors are swallowed so the destructor cannot throw.
class WorkDir {
  public:
    WorkDir() {
        // mkdtemp rewrites the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orva-vm-test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~WorkDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Runs a command and throws with the command and its output on a nonzero exit; gtest then records
// the exception as a failure of the test.
void ShellOk(const std::string &cmd) {
    sandbox::ShellRun r = sandbox::Shell(cmd);
    if (r.status != 0) throw std::runtime_error(cmd + ": " + r.out);
}

// Builds the installed partition, runs the install in the VM with every write and flush logged,
// and then rebuilds and classifies each crash state from the untouched base image plus that log.
TEST(VmBootSet, EveryCrashStateOfTheInstallLeavesTheOldSetOrTheNew) {
    const std::string missing = vm::MissingForVm();
    if (!missing.empty()) GTEST_SKIP() << "the virtual appliance needs " << missing;
    std::string why;
    std::optional<vm::Kernel> kernel = vm::FindKernel(&why);
    ASSERT_TRUE(kernel) << why;
    WorkDir work;
    const std::string w = work.path();

    // The installed boot partition: the old images and their list, on ext2 with 1 KiB blocks.
    patch::SystemSpec system;
    // Because of this, the old and new sets differ in which files exist, not only in what the
    // files contain.
    system.boot_images["VERSION"] = "old version";  // the new set drops it
    std::vector<std::string> names;
    fs::create_directories(w + "/old");
    for (const auto &[name, content] : system.boot_images) {
        std::ofstream(w + "/old/" + name) << content;
        names.push_back(name);
    }
    // The checksum list is computed before its own name is added to names, so it covers only the
    // images.
    std::ofstream(w + "/old/checksum.orva") << patch::ChecksumList(w + "/old", names);
    names.push_back("checksum.orva");
    // names becomes the union of both sets' files, so the same paths are read from every image;
    // the find keeps a name that the old set already holds from being listed twice.
    for (const char *added : {"zImage", "rd.gz", "grub_cksum.orva"}) {
        if (std::find(names.begin(), names.end(), added) == names.end()) names.push_back(added);
    }
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back("/" + n);
    // base.img stays as installed and is the starting point for every crash state; disk.img is the
    // copy the VM writes; log.img receives the record of writes and flushes.
    ShellOk("truncate -s 16M " + Q(w + "/base.img") + " && mkfs.ext2 -q -b 1024 -d " +
            Q(w + "/old") + " " + Q(w + "/base.img") + " && cp " + Q(w + "/base.img") + " " +
            Q(w + "/disk.img") + " && truncate -s 128M " + Q(w + "/log.img"));

    // A 4 KiB archive and a stub updater that exits 0, since only the boot-image helper's steps
    // are run.
    patch::PatchSpec spec;
    spec.archive_bytes = 4096;
    spec.updater = false;
    spec.extra_files["updater"] = "#!/bin/sh\nexit 0\n";
    patch::WritePatchDir(w + "/patch", spec, "");

    // The guest's init runs the helper from the patch directory with its steps in the order mount,
    // init, install, umount.
    vm::Initramfs ram = vm::BaseInitramfs(
        *kernel, std::string("cd ") + patch::kSandboxPatchDir +
                     " && /bin/orva-boot-image-helper mount init install umount\n");
    ram.AddHostProgram("/bin/orva-boot-image-helper", ORVA_BOOT_IMAGE_HELPER);
    // Each regular file of the written patch is placed in the initramfs at its sandbox path.
    for (const fs::directory_entry &e : fs::directory_iterator(w + "/patch")) {
        if (e.is_regular_file()) {
            ram.AddHostFile(patch::SandboxPatchPath(e.path().filename().string()),
                            e.path().string());
        }
    }
    ram.AddFile("/etc.defaults/VERSION", patch::VersionText(system.version));
    ram.AddFile("/etc.defaults/orvainfo.conf",
                "unique=\"" + system.version.unique + "\"\nos_name=\"KOR\"\n");
    // The guest sees disk.img as orvaboot2, with its writes logged to log.img; the run is cut off
    // after three minutes.
    vm::VmResult run = vm::RunVm(*kernel, ram, {{"orvaboot2", w + "/disk.img", w + "/log.img"}},
                                 std::chrono::minutes(3), w);
    std::cout << "VM run: " << run.elapsed.count() << " ms\n";
    ASSERT_EQ(run.status, 0) << run.console;
    // A zero VM status alone is not taken as proof that the install itself ran to the end.
    ASSERT_NE(run.console.find("install 0"), std::string::npos) << run.console;

    std::string error;
    std::optional<bl::BlockLog> log = bl::BlockLog::Read(w + "/log.img", &error);
    ASSERT_TRUE(log) << error;
    bl::CrashStateOptions options;
    // strtoul yields 0 for text that is not a number, which asks for no sampled subsets.
    if (const char *n = getenv("ORVA_VM_CRASH_SUBSETS")) options.subsets_per_epoch = strtoul(n, nullptr, 10);
    const std::vector<bl::CrashState> states = bl::CrashStates(*log, options);
    const vm::FileContents old_set = vm::ReadExt2Files(w + "/base.img", paths, w);
    const vm::FileContents new_set = vm::ReadExt2Files(w + "/disk.img", paths, w);
    // If the run changed nothing, every state would match both sets and the classification would
    // prove nothing.
    ASSERT_NE(old_set, new_set);

    // Per class: total, then each verdict after repair, and how many needed repair.
    std::map<std::string, std::map<std::string, int>> table;
    std::vector<std::string> broken;
    // Rebuilds each state's image from base.img by replaying the logged writes the state keeps.
    bl::CrashStateImages images(*log, w + "/base.img", w);
    const auto start = std::chrono::steady_clock::now();
    for (const bl::CrashState &s : states) {
        ASSERT_TRUE(images.Write(s, w + "/state.img", &error)) << error;
        vm::Ext2State e = vm::ReadExt2State(w + "/state.img", paths, w);
        std::string torn_raw, torn;
        // Each state is judged twice: as the kernel would find it, and after the e2fsck repair
        // reported in fsck_status.
        const vm::SetState raw = vm::ClassifySet(e.unrepaired, old_set, new_set, &torn_raw);
        const vm::SetState repaired = vm::ClassifySet(e.repaired, old_set, new_set, &torn);
        std::map<std::string, int> &row = table[bl::StateClassName(s.kind)];
        ++row["total"];
        ++row[vm::SetStateName(repaired)];
        if (e.fsck_status != 0) ++row["needs repair"];
        const bool whole = repaired == vm::SetState::kOld || repaired == vm::SetState::kNew;
        const bool whole_raw = raw == vm::SetState::kOld || raw == vm::SetState::kNew;
        // Every state must be old or new after repair; a flush state must also be whole without
        // repair, since at a flush the written data is promised to be on the medium.
        if (!whole || (s.kind == bl::StateClass::kFlush && !whole_raw)) {
            broken.push_back(s.Describe(*log) + ": " + vm::SetStateName(raw) + " as read, " +
                             vm::SetStateName(repaired) + " after repair" +
                             (torn.empty() ? "" : " (" + torn + ")"));
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << log->entries().size() << " log entries, " << states.size() << " crash states, "
              << states.size() / seconds << " states/s\n";
    for (const auto &[kind, row] : table) {
        std::cout << kind << ":";
        for (const auto &[what, count] : row) std::cout << " " << what << " " << count;
        std::cout << "\n";
    }
    std::string list;
    for (const std::string &b : broken) list += "  " + b + "\n";
    EXPECT_TRUE(broken.empty()) << "states that leave the boot set neither old nor new:\n" << list;
}

}  // namespace
