// Routines of the factory partition and the BIOS update that no command-line mode reaches on
// its own, run through the factory probe inside the appliance sandbox: the special copy of
// kernel, RAM disk and GRUB menu onto the factory partition, and the error state of a failed
// BIOS flash.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

// Path inside the sandbox's patch directory where the probe binary is placed. Probe runs it with
// that directory as its working directory, so the routines find the patch files there.
const std::string kProbe = patch::SandboxPatchPath("factory-probe");
// One device name serves two purposes: it declares the factory partition to the sandbox, and it is
// used to read the partition's files back after a run.
constexpr char kFactory[] = "/dev/orvaboot1";

// One system-log entry reduced to its priority and text. The defaulted == lets whole vectors of
// messages be compared in one EXPECT_EQ.
struct Message {
    int priority;
    std::string text;
    bool operator==(const Message &) const = default;
};

// googletest calls this when printing a Message in a failure report, for example "<3> Error
// parameter".
void PrintTo(const Message &m, std::ostream *os) { *os << "<" << m.priority << "> " << m.text; }

// Start must run before any other member, because box_ stays null until then. Each Start replaces
// the previous appliance, which gives every table row below a fresh sandbox.
class FactoryProbe : public ::testing::Test {
  protected:
    // Builds the appliance from the options, then copies the probe built outside the sandbox
    // (ORVA_FACTORY_PROBE) to kProbe.
    void Start(sandbox::Options options = {}) {
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(ORVA_FACTORY_PROBE, kProbe);
    }
    // Runs one routine with a 30-second limit.
    RunResult Probe(const std::string &routine) {
        return box_->Run({kProbe, routine}, std::chrono::seconds(30), patch::kSandboxPatchDir);
    }
    // The messages of one source file, with the leading "file:line " taken off.
    std::vector<Message> Messages(const std::string &file) const {
        std::vector<Message> out;
        for (const auto &e : box_->Syslog()) {
            // rfind with position 0 is a starts-with test. The ":" keeps a file whose name merely
            // begins with the same text from matching.
            if (e.text.rfind(file + ":", 0) != 0) continue;
            // For "boot/factory.cc:88 Error parameter" this keeps "Error parameter". If the text
            // has no space, find returns npos, npos + 1 wraps to 0, and the whole text is kept.
            out.push_back({e.priority, e.text.substr(e.text.find(' ') + 1)});
        }
        return out;
    }
    // Both on success and on failure, the routine must leave the boot mount point unmounted and
    // the install flag at "0".
    void ExpectReleased() const {
        EXPECT_FALSE(box_->Mounted("/tmp/bootmnt"));
        EXPECT_EQ(box_->KernelEntry("orva_install_flag"), "0");
    }
    std::unique_ptr<Appliance> box_;
};

// With fs "none" the partition gets no filesystem, so mounting it fails and no files are seeded.
// Otherwise an old menu and an old kernel are seeded, so tests can tell whether they were
// replaced.
sandbox::Options WithFactoryPartition(const std::string &fs = "ext2") {
    sandbox::Options options;
    sandbox::Partition factory;
    factory.device = kFactory;
    factory.fs = fs;
    if (fs != "none") {
        factory.files["EFI/boot/grub.conf"] = "old menu\n";
        factory.files["zImage"] = "old kernel";
    }
    options.partitions.push_back(factory);
    return options;
}

// A null flag pointer yields result 21 and exactly one LOG_ERR message, and the install flag is
// never written at all.
TEST_F(FactoryProbe, PartitionUpdateRefusesANullFlag) {
    Start(WithFactoryPartition());
    box_->WriteFile(patch::SandboxPatchPath("OrvaBootLoader.conf"), "menu\n");
    RunResult r = Probe("partition-null-flag");
    // Only the first output line ("result=...") is compared; the error line that follows is
    // ignored here.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "result=21") << r.err;
    EXPECT_EQ(Messages("boot/factory.cc"), (std::vector<Message>{{LOG_ERR, "Error parameter"}}));
    EXPECT_TRUE(box_->KernelEntryWrites("orva_install_flag").empty());
}

// The patch's grub.conf must land at EFI/boot/grub.conf, while rd.gz and zImage land at the top
// level. Success logs nothing from boot/factory.cc.
TEST_F(FactoryProbe, SpecialUpdateCopiesKernelRamDiskAndMenu) {
    Start(WithFactoryPartition());
    std::string dir = patch::kSandboxPatchDir;
    box_->WriteFile(dir + "/rd.gz", "new ramdisk");
    box_->WriteFile(dir + "/zImage", "new kernel");
    box_->WriteFile(dir + "/grub.conf", "new menu\n");
    RunResult r = Probe("special");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "result=0") << r.err;
    EXPECT_EQ(Messages("boot/factory.cc"), std::vector<Message>{});
    EXPECT_EQ(box_->PartitionFile(kFactory, "rd.gz"), "new ramdisk");
    EXPECT_EQ(box_->PartitionFile(kFactory, "zImage"), "new kernel");
    EXPECT_EQ(box_->PartitionFile(kFactory, "EFI/boot/grub.conf"), "new menu\n");
    ExpectReleased();
}

// Each row leaves one piece missing. The routine makes five attempts, each logging the row's error
// and then an info line numbered 0 to 4, and ends with one final error: 11 messages in all.
TEST_F(FactoryProbe, SpecialUpdateFailsAfterFiveAttempts) {
    struct Row {
        const char *name;
        std::string fs;
        std::vector<std::string> files;
        std::string per_attempt;
    } rows[] = {
        {"no kernel in the patch",
         "ext2",
         {"rd.gz", "grub.conf"},
         "Failed to update zImage on orvaboot1"},
        {"no menu in the patch",
         "ext2",
         {"rd.gz", "zImage"},
         "Failed to update grub.conf on orvaboot1"},
        {"unmountable factory partition",
         "none",
         {"rd.gz", "zImage", "grub.conf"},
         "Failed to mount factory partition"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start(WithFactoryPartition(row.fs));
        // Each patch file holds its own name as content.
        for (const std::string &f : row.files) box_->WriteFile(patch::SandboxPatchPath(f), f);
        RunResult r = Probe("special");
        // The first output line must be "result=-1" in every row.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "result=-1") << r.err;
        std::vector<Message> expected;
        for (int attempt = 0; attempt < 5; ++attempt) {
            expected.push_back({LOG_ERR, row.per_attempt});
            expected.push_back({LOG_INFO, "failed to specially update factory partition, retry " +
                                              std::to_string(attempt)});
        }
        expected.push_back({LOG_ERR, "fail to specially upgrade factory partition"});
        EXPECT_EQ(Messages("boot/factory.cc"), expected);
        // An unmountable partition has no files to inspect, so only the release check applies to
        // it.
        if (row.fs != "none") {
            // The set lands whole or not at all: the copies before the failing one were made
            // under temporary names only, and are gone again.
            auto top = box_->PartitionList(kFactory);
            EXPECT_EQ(std::count(top.begin(), top.end(), "rd.gz"), 0);
            // No temporary ".orva-new." name may remain at the top level of the partition.
            for (const std::string &name : top) EXPECT_NE(name.rfind(".orva-new.", 0), 0u) << name;
            EXPECT_EQ(box_->PartitionFile(kFactory, "EFI/boot/grub.conf"), "old menu\n");
        }
        ExpectReleased();
    }
}

// The flash tool is stubbed with 2 where the passing rows below use 0. The routine must then
// return -1 and set the error state.
TEST_F(FactoryProbe, FailedFlashSetsTheExecErrorState) {
    Start();
    std::string dir = patch::kSandboxPatchDir;
    box_->SetKernelEntry("orva_hw_version", "NX9S");
    box_->WriteFile(dir + "/bios.ROM", "image");
    box_->WriteFile(dir + "/platform.ini", "[Platform]\n");
    box_->WriteFile("/lib/modules/phy_alloc_0803_x64.ko", "module");
    box_->SetTool(dir + "/H2OFFT-Lx64", "", 2);
    box_->SetTool("/sbin/insmod", "", 0);
    box_->SetTool("/sbin/rmmod", "", 0);
    RunResult r = Probe("bios");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "result=-1") << r.err;
    // Checks that the error line is the second line, since its position must be one past the first
    // newline. It also checks the code and the source file, but not the line number.
    EXPECT_EQ(r.out.find("error=0x2A00 boot/bios.cc:"), r.out.find('\n') + 1) << r.out;
}

// The probe is told the kernel release (the program itself always sees the real one).
TEST_F(FactoryProbe, PrebuiltModuleIsInstalledForNX7SPlusOn3_10_35) {
    // Rows show that the prebuilt module is used only for model NX7S+ on a release that starts
    // with 3.10.35. An already installed module stays untouched and produces no message.
    const std::string prebuilt = patch::SandboxPatchPath("phy_alloc_0803_x64_3_10_35.ko");
    const std::string installed = "/lib/modules/phy_alloc_0803_x64.ko";
    const std::string copy_fail = "driver \"" + prebuilt + "\" module copy fail";
    const std::string missing = "Bios upgrade needed file not exist, skip BIOS updating";
    const std::string insert = "Can't find correct driver, insert prebuilt phy_alloc";
    struct Row {
        const char *name;
        std::string model, release;
        bool installed_module, prebuilt_module;
        std::string result;
        std::vector<std::string> errors;
        std::string module_after;  // content of the installed module afterwards
    } rows[] = {
        {"copied", "NX7S+", "3.10.35", false, true, "result=0", {insert}, "prebuilt"},
        {"copied on a release containing it",
         "NX7S+",
         "3.10.35-orva",
         false,
         true,
         "result=0",
         {insert},
         "prebuilt"},
        {"copy fails", "NX7S+", "3.10.35", false, false, "result=-1", {insert, copy_fail}, ""},
        {"installed module kept", "NX7S+", "3.10.35", true, true, "result=0", {}, "installed"},
        {"other model", "NX9S", "3.10.35", false, true, "result=-1", {missing}, ""},
        {"other kernel", "NX7S+", "3.10.36", false, true, "result=-1", {missing}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        std::string dir = patch::kSandboxPatchDir;
        // The probe's wrapped uname reports this release instead of the real one.
        box_->SetEnv("FACTORY_PROBE_KERNEL_RELEASE", row.release);
        box_->SetKernelEntry("orva_hw_version", row.model);
        box_->WriteFile(dir + "/bios.ROM", "image");
        box_->WriteFile(dir + "/platform.ini", "[Platform]\n");
        box_->SetTool(dir + "/H2OFFT-Lx64", "", 0);
        box_->Mkdir("/lib/modules");
        // Any installed module left over is removed first, so only row.installed_module decides
        // whether one exists.
        if (box_->Exists(installed)) box_->Remove(installed);
        if (row.installed_module) box_->WriteFile(installed, "installed");
        if (row.prebuilt_module) box_->WriteFile(prebuilt, "prebuilt");
        RunResult r = Probe("bios");
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), row.result) << r.err;
        std::vector<std::string> errors;
        for (const Message &m : Messages("boot/bios.cc")) errors.push_back(m.text);
        EXPECT_EQ(errors, row.errors);
        // An absent module reads as "", which matches the rows whose module_after is empty.
        EXPECT_EQ(box_->Exists(installed) ? box_->ReadFile(installed) : "", row.module_after);
        // insmod runs once, and only when the update succeeds. rmmod runs exactly once in every
        // row.
        EXPECT_EQ(box_->ToolCalls("/sbin/insmod").size(), row.result == "result=0" ? 1u : 0u);
        EXPECT_EQ(box_->ToolCalls("/sbin/rmmod").size(), 1u);
    }
}

// The rows show the first three characters being skipped: "BIO42" gives 42 and "V1.17" gives 17.
// An empty remainder gives 0, and values above 100 or below 0 give -1.
TEST_F(FactoryProbe, BiosVersionSkipsTheSeriesPrefix) {
    struct Row {
        std::string text;  // the entry's line, without its newline
        std::string result;
    } rows[] = {
        {"BIO42", "result=42"},  {"BIO0", "result=0"},   {"BIO100", "result=100"},
        {"BIO101", "result=-1"}, {"BIO-1", "result=-1"}, {"BIO", "result=0"},
        {"B", "result=0"},       {"V1.17", "result=17"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        sandbox::Options options;
        // The BIOS version entry's text is handed to the sandbox as its content.
        options.bios_version = row.text;
        Start(std::move(options));
        RunResult r = Probe("bios-version");
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), row.result) << r.err;
    }
}

}  // namespace
