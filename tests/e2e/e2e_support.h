// What several end-to-end tests share: the installation environment they build, what every run
// must release, a volume with nothing staged, and the system log shown when a test failed.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "sandbox/syscall_cut.h"

namespace e2e {

// A power-cut matrix's share of a pass: with ORVA_MATRIX_SHARD=K/N a matrix test runs the
// cases j (counted from 0) with j % N == K - 1. scripts/test.sh gives its Release pass 1/2 (the
// even cases) and its sanitizer pass 2/4 (every other odd one). Unset (or not K/N with
// 1 <= K <= N), every case. Whatever the share, a test prints how many cases it ran.
struct MatrixShare {
    size_t k = 1, n = 1;
    bool Runs(size_t j) const { return j % n == k - 1; }
};
inline MatrixShare MatrixShard() {
    const char *text = getenv("ORVA_MATRIX_SHARD");
    unsigned long k = 0, n = 0;
    char end = 0;
    if (text == nullptr || sscanf(text, "%lu/%lu%c", &k, &n, &end) != 2 || k < 1 || k > n) return {};
    return {static_cast<size_t>(k), static_cast<size_t>(n)};
}

// The options of the installation environment: no "/initrd", and the system to update lies on
// the system partition (/dev/md0, a RAID model), with its model settings and version record.
inline sandbox::Options InstallationOptions(const patch::SystemSpec &system) {
    sandbox::Options base;
    base.installed_system = false;
    sandbox::Options options = patch::SystemOptions(system, base);
    for (auto &p : options.partitions) {
        if (p.device == "/dev/md0") {
            p.files["/etc.defaults/"] = "";
            p.files["/etc.defaults/orvainfo.conf"] = "unique=\"orva_x86_64_ds\"\n";
            p.files["/etc.defaults/VERSION"] = patch::VersionText(system.version);
        }
    }
    return options;
}

// An eMMC-boot model: the boot partition holds the system archive, with its entry in the list.
inline patch::SystemSpec EmmcSystem() {
    patch::SystemSpec system;
    system.orvainfo["supportraid"] = "yes";
    system.orvainfo["support_emmc_boot"] = "yes";
    system.boot_images["hda1.tgz"] = "archive of the installed system\n";
    return system;
}

// The appliance of system with its version files written (null, with the test failed, when the
// sandbox is unavailable).
inline std::unique_ptr<sandbox::Appliance> MakeAppliance(const patch::SystemSpec &system) {
    std::unique_ptr<sandbox::Appliance> box;
    try {
        box = std::make_unique<sandbox::Appliance>(patch::SystemOptions(system));
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the appliance sandbox is unavailable: " << e.what();
        return nullptr;
    }
    patch::WriteSystem(*box, system);
    return box;
}

// Runs the update argv (from the volume) with a power cut at its rename of the new copy of name
// into place on the boot partition, before or after the call, then boots the appliance again.
inline testing::AssertionResult CutAtBootRename(sandbox::Appliance &box,
                                                const std::vector<std::string> &argv,
                                                const std::string &name, bool after) {
    sandbox::SyscallCut cut;
    cut.point = {argv.front(), "rename",
                 "/tmp/bootmnt/.orva-new." + name + " -> /tmp/bootmnt/" + name, 1};
    cut.after = after;
    sandbox::RunResult r = sandbox::CutRun(box, argv, cut, std::chrono::seconds(120), "/volume1");
    if (!box.PowerCutStruck()) return testing::AssertionFailure() << "no power cut: " << r;
    box.Reboot();
    return testing::AssertionSuccess();
}

// After a run, whatever its end: the install flag down, neither the boot partition nor the
// system partition left mounted.
inline void ExpectReleased(const sandbox::Appliance &box) {
    EXPECT_EQ(box.KernelEntry("orva_install_flag"), "0");
    EXPECT_FALSE(box.Mounted("/tmp/bootmnt"));
    EXPECT_FALSE(box.Mounted("/tmpRoot"));
}

// Nothing of the system update staged on the data volume.
inline void ExpectNothingStaged(const sandbox::Appliance &box) {
    for (const char *name :
         {"OrvaUpgrade.tar", "OrvaUpgrade.tar.gz", "OrvaUpgradePackages", "OrvaUpgradeIndexdb.txz",
          "OrvaUpgradeOrvahdpackImg.txz", "sas_fw_upgrade_tool"}) {
        EXPECT_FALSE(box.Exists(std::string("/volume1/") + name)) << name;
    }
}

// The files at the top of a partition by name (directories and lost+found left out).
inline std::map<std::string, std::string> PartitionFiles(const sandbox::Appliance &box,
                                                         const std::string &device) {
    std::map<std::string, std::string> files;
    for (const std::string &name : box.PartitionList(device)) {
        if (name == "lost+found") continue;
        try {
            files[name] = box.PartitionFile(device, "/" + name);
        } catch (const std::exception &) {
            // a directory
        }
    }
    return files;
}

// What is wrong with the list "checksum.orva" among files against the others ("" when it
// verifies), checked in a directory of the host.
inline std::string ListProblemsOf(const std::map<std::string, std::string> &files) {
    char tmpl[] = "/tmp/orva-list-check.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
    for (const auto &[name, content] : files)
        std::ofstream(std::filesystem::path(tmpl) / name) << content;
    std::string problems = patch::ListProblems(tmpl);
    std::filesystem::remove_all(tmpl);
    return problems;
}

// /bin/cp fails once, for the source named, as a copy meeting an I/O error does: after writing
// the first `bytes` of it to the destination. Every other call is the real cp.
inline void FailCopyOnce(sandbox::Appliance &box, const std::string &source, int bytes) {
    box.CopyIn("/usr/bin/cp", "/usr/local/libexec/cp.real");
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
    box.WriteFile("/usr/bin/cp", script, 0755);
}

// Replaces the appliance's checksum program by one that first runs the shell commands `script`
// whenever it is asked for a file of the mounted boot partition (as the verification does), then
// answers as the appliance's does.
inline void OnBootPartitionChecksum(sandbox::Appliance &box, const std::string &script) {
    box.WriteFile("/usr/bin/cksum",
                  "#!/bin/sh\n"
                  "case \"$3\" in /tmp/bootmnt/*)\n" +
                      script +
                      "\n;;\n"
                      "esac\n"
                      "[ \"$1\" = -o ] && [ \"$2\" = 3 ] && shift 2\n"
                      "exec /.orva-sandbox/gnu-cksum \"$@\"\n",
                  0755);
}

// The system log so far on standard error: the program's own account of a failed expectation.
inline void ShowSyslog(const sandbox::Appliance &box) {
    for (const auto &e : box.Syslog()) std::cerr << "syslog: " << e.text << "\n";
}

}  // namespace e2e
