// A patch that boots (orva-patch gen --bootable) through the default update in the virtual
// appliance, and the boot partition it leaves booted: the new system's marker, not the old one's.
// The appliance has a disk system (the system partition is the first of /dev/sda, which the
// partition tool reads in the guest); the crash-state tests run a raid system.
// Then the check itself on partitions the test makes: the patch's set boots new, the same set
// with a kernel whose middle never reached the medium boots neither, and the guest kernel's
// ext2 driver reads both partitions as the host's tools do.
//
// Needs QEMU, busybox and the kernel package (scripts/setup.sh installs them) and the static
// updater; skipped with a message naming what is missing. Three machines besides the update's
// (the installed and the new system, the torn kernel, the guest read); the crash states of the
// boot partition, each flush state booted, with ORVA_VM_BOOT_STATES=1 (minutes).
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/vm/boot_check.h"
#include "sandbox/vm/machine.h"
#include "tests/support/json_doc.h"

namespace {

namespace fs = std::filesystem;
namespace vm = sandbox::vm;

using json_support::Get;
using json_support::Int;
using json_support::JsonDoc;
using json_support::Str;

[[maybe_unused]] std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An ext2 boot partition of 1 KiB blocks holding the files given by name.
[[maybe_unused]] void MakePartition(const std::string &image, const std::map<std::string, std::string> &files,
                                    const std::string &work) {
    sandbox::ShellRun mk = sandbox::Shell("truncate -s 40M " + sandbox::ShellWord(image) +
                                          " && mkfs.ext2 -q -F -b 1024 " + sandbox::ShellWord(image) + " 2>&1");
    ASSERT_EQ(mk.status, 0) << mk.out;
    for (const auto &[name, content] : files) {
        const std::string host = work + "/file." + name;
        ASSERT_TRUE(std::ofstream(host, std::ios::binary) << content);
        sandbox::ShellRun w = sandbox::Shell("debugfs -w -R " +
                                             sandbox::ShellWord("write " + host + " " + name) + " " +
                                             sandbox::ShellWord(image) + " 2>&1");
        ASSERT_EQ(w.status, 0) << w.out;
        fs::remove(host);
    }
}

TEST(VmBootCheck, BootablePatchBootsItsNewKernelAfterTheUpdateAndATornKernelBootsNeither) {
    const std::string missing = vm::MissingForVm() + sandbox::ImageToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << "the boot check needs " << missing;
#ifndef ORVA_PORTABLE_UPDATER
    GTEST_SKIP() << "the virtual appliance needs the static updater (a build with static archives, "
                    "not a sanitizer build)";
#else
    sandbox::HostTempDir dir("orva-vm-boot-check-test");
    const std::string patch = dir.path() + "/gen";
    sandbox::ShellRun gen = sandbox::Shell(sandbox::ShellWord(ORVA_PATCH_TOOL) + " gen " +
                                           sandbox::ShellWord(patch) + " --bootable --archive-mib 1 --updater " +
                                           sandbox::ShellWord(ORVA_PORTABLE_UPDATER) + " 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;

    // The update on a disk system, and what the boot partition it leaves boots.
    const char *states = getenv("ORVA_VM_BOOT_STATES");
    const bool all_states = states != nullptr && std::string(states) == "1";
    const std::string json = dir.path() + "/report.json";
    sandbox::ShellRun run = sandbox::Shell(
        sandbox::ShellWord(ORVA_SANDBOX_TOOL) + " simulate " + sandbox::ShellWord(patch) + " --machine vm --system disk" +
        (all_states ? " --crash-states --crash-subsets 0" : "") + " --json " + sandbox::ShellWord(json) + " 2>&1");
    const size_t check = run.out.find("-- boot check");
    std::cout << (check == std::string::npos ? run.out : run.out.substr(check));
    ASSERT_EQ(run.status, 0) << run.out;
    JsonDoc doc(json_object_from_file(json.c_str()));
    ASSERT_TRUE(doc) << json;
    json_object *boot = Get(doc.get(), "boot_check");
    ASSERT_NE(boot, nullptr) << run.out;
    EXPECT_EQ(Str(Get(doc.get(), "system_device")), "/dev/sda1");
    EXPECT_NE(run.out.find("root: the virtual machine's RAM disk"), std::string::npos) << run.out;
    EXPECT_TRUE(json_object_get_boolean(Get(Get(doc.get(), "recover_patch"), "verifies"))) << run.out;
    const std::string new_marker = Str(Get(boot, "patch_marker"));
    EXPECT_FALSE(Str(Get(boot, "installed_marker")).empty()) << run.out;
    EXPECT_NE(new_marker, Str(Get(boot, "installed_marker")));
    EXPECT_EQ(Str(Get(boot, "after")), "new") << run.out;
    EXPECT_TRUE(json_object_get_boolean(Get(boot, "sound"))) << run.out;
    if (all_states) {
        json_object *list = Get(boot, "states");
        size_t flushes = 0;
        for (size_t i = 0; i < json_object_array_length(list); ++i) {
            json_object *s = json_object_array_get_idx(list, i);
            if (Str(Get(s, "class")) != "flush") continue;
            ++flushes;
            const std::string boots = Str(Get(s, "boots"));
            EXPECT_TRUE(boots == "old" || boots == "new") << Str(Get(s, "state")) << ": " << boots;
        }
        EXPECT_GT(flushes, 0u);
        json_object *guest = Get(Get(doc.get(), "crash_states"), "guest_read");
        EXPECT_GE(Int(Get(guest, "states")), static_cast<int64_t>(flushes));
        EXPECT_EQ(Int(Get(guest, "differ")), 0);
    }

    // The check's own verdicts on partitions made here: the patch's zImage and rd.gz, and the
    // same with a megabyte in the kernel's middle that never reached the medium (zeros, as
    // fresh blocks read). The intact one boots first: it also tells the check how soon a kernel
    // that unpacks speaks.
    std::string missing_kernel;
    std::optional<vm::Kernel> kernel = vm::FindKernel(&missing_kernel);
    ASSERT_TRUE(kernel) << missing_kernel;
    const std::string zimage = Slurp(patch + "/zImage"), rd = Slurp(patch + "/rd.gz");
    ASSERT_TRUE(vm::LooksLikeKernel(zimage));
    ASSERT_FALSE(rd.empty());
    std::string torn = zimage;
    const size_t hole = torn.size() / 2;
    std::fill(torn.begin() + static_cast<long>(hole), torn.begin() + static_cast<long>(hole + (1 << 20)), '\0');
    const std::string whole_image = dir.path() + "/whole.img", torn_image = dir.path() + "/torn.img";
    MakePartition(whole_image, {{"zImage", zimage}, {"rd.gz", rd}}, dir.path());
    MakePartition(torn_image, {{"zImage", torn}, {"rd.gz", rd}}, dir.path());
    if (HasFatalFailure()) return;
    vm::BootChecker checker(*kernel, dir.path());
    const vm::BootOutcome whole = checker.BootPartition(whole_image);
    EXPECT_EQ(vm::BootVerdict(whole, "installed", new_marker), "new") << whole.why;
    const vm::BootOutcome broken = checker.BootPartition(torn_image);
    std::cout << "torn kernel: " << vm::BootVerdict(broken, "installed", new_marker) << " (" << broken.why
              << ", " << broken.seconds << " s)\n";
    EXPECT_EQ(vm::BootVerdict(broken, "installed", new_marker), "neither") << broken.token;

    // Both partitions read by the guest kernel as the host reads them; the torn kernel is read
    // as torn there too.
    const std::vector<vm::GuestRead> reads = vm::GuestReadStates(*kernel, {whole_image, torn_image}, dir.path());
    ASSERT_EQ(reads.size(), 2u);
    for (size_t i = 0; i < reads.size(); ++i) {
        const std::string &image = i == 0 ? whole_image : torn_image;
        std::vector<std::string> names;
        for (const std::string &n : vm::Ext2RootFiles(image)) names.push_back("/" + n);
        EXPECT_EQ(vm::CompareReads(reads[i], vm::Digests(vm::ReadExt2Files(image, names, dir.path()))), "")
            << image;
    }
    EXPECT_EQ(reads[0].sha256.at("/zImage"), vm::Sha256Hex(zimage));
    EXPECT_EQ(reads[1].sha256.at("/zImage"), vm::Sha256Hex(torn));
#endif
}

}  // namespace
