// Power cuts during the default update run: at each moment the table names, the run dies with
// all its children, the boot device keeps only what reached its medium, and the appliance
// reboots. Whatever the moment, the boot partition must hold the old set of images or the new
// one, each image whole, with a list that verifies against them, both as the kernel left the
// partition (the live partition) and as the medium held it (the power-cut view); and the same
// update run again must succeed. Needs root, namespaces and loop devices (the sandbox says so
// when they are missing), and e2fsck and debugfs on the host.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/messages.h"

namespace fs = std::filesystem;

namespace {

using sandbox::Appliance;
using sandbox::PowerCut;
using sandbox::RunResult;
using When = sandbox::PowerCut::When;

constexpr char kBootDevice[] = "/dev/orvaboot2";
constexpr char kLiveImage[] = "/.orva-sandbox/live-orvaboot2.img";

// The files of an ext2 image in a host directory, after the check a boot runs on a filesystem
// that was not cleanly unmounted. Empty when the image can be read, else what failed.
std::string Extract(const std::string &image, const fs::path &out) {
    return sandbox::ExtractImage(image, out.parent_path(), out);
}

std::string ReadHost(const fs::path &path) {
    bool exists = false;
    std::string text = sandbox::HostFileText(path, &exists);
    return exists ? text : "(missing)";
}

class PowerCutRun : public ::testing::Test {
  protected:
    void Start() {
        system_.orvainfo["supportraid"] = "yes";
        box_ = std::make_unique<Appliance>(patch::SystemOptions(system_));
        patch::WriteSystem(*box_, system_);
    }
    RunResult Update(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {patch::SandboxPatchPath("updater")};
        argv.insert(argv.end(), args.begin(), args.end());
        return box_->Run(argv, std::chrono::seconds(120), "/volume1");
    }

    // Which set the extracted partition holds: "old", "new", or what is wrong with it.
    std::string SetIn(const fs::path &dir, const patch::PatchSpec &spec) const {
        int old_count = 0, new_count = 0;
        std::string torn;
        for (const auto &[name, content] : spec.images) {
            std::string now = ReadHost(dir / name);
            if (now == content) {
                ++new_count;
            } else if (system_.boot_images.count(name) && now == system_.boot_images.at(name)) {
                ++old_count;
            } else {
                torn +=
                    name + " (" + std::to_string(now.size()) + " bytes) is neither old nor new; ";
            }
        }
        if (ReadHost(dir / "vendor") != system_.boot_images.at("vendor")) {
            torn += "vendor changed; ";
        }
        if (!torn.empty()) return torn;
        if (new_count == 0) return "old";
        if (old_count == 0) return "new";
        return "mixed: " + std::to_string(old_count) + " old and " + std::to_string(new_count) +
               " new images";
    }

    // One view of the partition: its set is whole and its list verifies.
    void ExpectSound(const std::string &view, const std::string &image,
                     const patch::PatchSpec &spec, std::string *set = nullptr) {
        SCOPED_TRACE(view);
        sandbox::HostTempDir tmp;
        fs::path dir = fs::path(tmp.path()) / "files";
        std::string extracted = Extract(image, dir);
        ASSERT_EQ(extracted, "");
        std::string which = SetIn(dir, spec);
        EXPECT_TRUE(which == "old" || which == "new") << which;
        EXPECT_EQ(patch::ListProblems(dir), "");
        if (set != nullptr) *set = which;
    }

    // Cuts the power at the row's moment and reboots; then both views must be sound.
    void CutAndReboot(const PowerCut &cut, const std::vector<std::string> &args,
                      const patch::PatchSpec &spec, std::string *live_set = nullptr) {
        box_->ArmPowerCut(cut);
        RunResult r = Update(args);
        ASSERT_TRUE(box_->PowerCutStruck()) << r;
        EXPECT_EQ(r.signal, SIGKILL) << r;
        std::string view = box_->PowerCutImage(kBootDevice);
        box_->Reboot();
        EXPECT_EQ(box_->KernelEntry("orva_install_flag"), "0");
        EXPECT_FALSE(box_->Mounted("/tmp/bootmnt"));
        RunResult copy = box_->Run({"/usr/bin/dd", std::string("if=") + kBootDevice,
                                    std::string("of=") + kLiveImage, "bs=1M", "status=none"});
        ASSERT_EQ(copy.exit_status, 0) << copy;
        ExpectSound("live partition", box_->HostPath(kLiveImage), spec, live_set);
        ExpectSound("power-cut view", view, spec);
    }

    patch::SystemSpec system_;
    std::unique_ptr<Appliance> box_;
};

struct KillPoint {
    const char *trace;
    PowerCut cut;
    std::vector<std::string> args = {"-v", "/volume1"};
};

PowerCut Cut(const char *program, const char *argument, When when) {
    PowerCut cut;
    cut.program = program;
    cut.argument = argument;
    cut.when = when;
    cut.devices = {kBootDevice};
    return cut;
}

const KillPoint kKillPoints[] = {
    {"halfway through the copy of the kernel", Cut("/bin/cp", "zImage", When::kHalfway)},
    {"halfway through the copy of the RAM disk", Cut("/bin/cp", "rd.gz", When::kHalfway)},
    {"halfway through the copy of the GRUB checksums",
     Cut("/bin/cp", "grub_cksum.orva", When::kHalfway)},
    {"halfway through the copy of the list",
     Cut("/bin/cp", "/tmp/checksum.orva.tmp", When::kHalfway)},
    {"between the copies and the renames", Cut("/bin/cp", "/tmp/checksum.orva.tmp", When::kAfter)},
    {"before the sync", Cut("/bin/sync", "", When::kBefore)},
    {"halfway through the decompression",
     Cut("/usr/bin/xz", "", When::kHalfway),
     {"-x", "-v", "/volume1"}},
    {"just after the final record", Cut("/bin/rm", "/volume1/orvab@ckup", When::kBefore)},
};

TEST_F(PowerCutRun, EveryKillPointLeavesAWholeVerifiedSetAndTheRerunSucceeds) {
    for (const KillPoint &row : kKillPoints) {
        SCOPED_TRACE(row.trace);
        Start();
        patch::PatchSpec spec;
        patch::WritePatch(*box_, spec);
        std::string live_set;
        CutAndReboot(row.cut, row.args, spec, &live_set);
        if (std::string(row.trace) == "just after the final record") {
            EXPECT_EQ(live_set, "new");
        }

        RunResult r = Update(row.args);
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_EQ(box_->ReadFile("/tmp/update.progress"), "R:0:        ");
        for (const auto &[name, content] : spec.images) {
            EXPECT_TRUE(box_->PartitionFile(kBootDevice, "/" + name) == content)
                << name << " is not the new image";
        }
        // No unfinished copy outlives the next mount.
        for (const std::string &name : box_->PartitionList(kBootDevice)) {
            EXPECT_NE(name.rfind(".orva-new.", 0), 0u) << name;
        }
        box_.reset();
    }
}

// The interrupted run leaves its backup; the next run, whose patch never verifies, must still
// roll back to the set the appliance had before either run.
TEST_F(PowerCutRun, InterruptedRunThenFailedRunRollsBackToTheOldSet) {
    Start();
    patch::PatchSpec spec;
    patch::WritePatch(*box_, spec);
    CutAndReboot(Cut("/bin/cp", "rd.gz", When::kHalfway), {"-v", "/volume1"}, spec);

    patch::PatchSpec bad = spec;
    bad.list.corrupt = {"zImage", patch::Corrupt::kCrc};
    box_->Remove(patch::kSandboxPatchDir);
    patch::WritePatch(*box_, bad);
    RunResult r = Update({"-v", "/volume1"});
    EXPECT_EQ(r.exit_status, 21) << r;
    EXPECT_EQ(box_->ReadFile("/tmp/update.progress"), "P:-21:      ");
    for (const auto &[name, content] : system_.boot_images) {
        EXPECT_TRUE(box_->PartitionFile(kBootDevice, "/" + name) == content)
            << name << " is not the old image";
    }
    box_->Run({"/usr/bin/dd", std::string("if=") + kBootDevice, std::string("of=") + kLiveImage,
               "bs=1M", "status=none"});
    sandbox::HostTempDir tmp;
    ASSERT_EQ(Extract(box_->HostPath(kLiveImage), fs::path(tmp.path()) / "files"), "");
    EXPECT_EQ(patch::ListProblems(fs::path(tmp.path()) / "files"), "");
}

}  // namespace
