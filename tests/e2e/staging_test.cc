// The staging stage of the real program against a simulated appliance: what a failed staging
// leaves on the data volume, and system archives that are links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

class Staging : public ::testing::Test {
  protected:
    void Start() {
        system_.orvainfo["supportraid"] = "yes";
        try {
            box_ = std::make_unique<Appliance>(patch::SystemOptions(system_));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system_);
    }
    // Without read_everything the run has no capability to override file modes: it reads
    // only what root's own mode bits let it read.
    RunResult Update(std::vector<std::string> args, bool read_everything = true) {
        args.insert(args.begin(), patch::SandboxPatchPath("updater"));
        if (!read_everything) {
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
                         "--bounding-set=-dac_override,-dac_read_search", "--"});
        }
        // A run that may not read the volume's directory cannot come back to it at the end.
        return box_->Run(args, std::chrono::seconds(120), read_everything ? "/volume1" : "/");
    }
    void Sh(const std::string &command) {
        RunResult r = box_->Run({"/bin/sh", "-c", command});
        ASSERT_EQ(r.exit_status, 0) << command << "\n" << r;
    }
    bool Logged(const std::string &text) const { return e2e::Logged(*box_, text); }
    std::string Progress() const { return box_->ReadFile("/tmp/update.progress"); }
    void TearDown() override {
        if (HasFailure() && box_) e2e::ShowSyslog(*box_);
    }

    patch::SystemSpec system_;
    std::unique_ptr<Appliance> box_;
};

// A volume that cannot be synced at the end of the staging fails it with 26, and what was
// staged goes first: with the boot partition left alone (noflashupdate) the next boot would
// otherwise install an archive from a run that reported failure. Once the archive is staged,
// the companion's move takes the read permission off the volume's directory; the run has no
// capability to override file modes, so it may still enter and write the directory, but the
// sync cannot open it.
TEST_F(Staging, FailedVolumeSyncRemovesTheStagedFiles) {
    Start();
    patch::PatchSpec spec;
    spec.noflashupdate = true;
    spec.indexdb = "index\n";
    patch::WritePatch(*box_, spec);
    box_->SetTool("/bin/mv", "", 0, "chmod 0311 /volume1");

    RunResult r = Update({"-x", "-v", "/volume1"}, /*read_everything=*/false);
    Sh("chmod 0755 /volume1");
    EXPECT_EQ(r.exit_status, 26) << r;
    EXPECT_TRUE(Logged("Failed to sync /volume1 [Permission denied]"));
    EXPECT_EQ(Progress(), "C:-26:      ");
    e2e::ExpectNothingStaged(*box_);
    e2e::ExpectReleased(*box_);
}

// The same for a small update, which only copies the firmware tool. Again noflashupdate: a
// run that changed the boot partition removes the staged files when it rolls back. The removal
// of the volume's earlier copy (by a stand-in for rm that removes what it is given) takes the
// read permission away.
TEST_F(Staging, FailedVolumeSyncOfASmallUpdateRemovesTheStagedTool) {
    Start();
    patch::PatchSpec spec;
    spec.noflashupdate = true;
    spec.sas_fw_tool = {{"flash", "#!/bin/sh\n"}};
    patch::WritePatch(*box_, spec);
    box_->WriteFile("/volume1/sas_fw_upgrade_tool/flash", "earlier\n");
    box_->SetTool("/bin/rm", "", 0,
                  "for a in \"$@\"; do case \"$a\" in -*) ;; *) find \"$a\" -depth -delete;; "
                  "esac; done\n"
                  "[ \"$3\" = /volume1/sas_fw_upgrade_tool ] && chmod 0311 /volume1; true");

    RunResult r = Update({"-r", "/volume1"}, /*read_everything=*/false);
    Sh("chmod 0755 /volume1");
    EXPECT_EQ(r.exit_status, 26) << r;
    EXPECT_TRUE(Logged("Failed to sync /volume1 [Permission denied]"));
    e2e::ExpectNothingStaged(*box_);
    e2e::ExpectReleased(*box_);
}

// The system archive is only read, never copied onto a partition: a link to a regular file
// outside the patch is staged as that file (decompressed, or copied where a regular archive
// is moved), and the file it names stays where it is.
TEST_F(Staging, SystemArchiveLinkedFromOutsideThePatchIsStaged) {
    for (bool decompress : {true, false}) {
        SCOPED_TRACE(decompress ? "decompressed" : "moved");
        // Without -x the archive is moved to a volume with less room than its extract sizes
        // and 10 MiB, beside the patch (whose program a sanitizer build makes large).
        const auto program_mib =
            static_cast<unsigned>(std::filesystem::file_size(Appliance::UpdaterPath()) >> 20);
        system_.volume_mib = decompress ? 64 + program_mib : 8 + program_mib;
        Start();
        patch::PatchSpec spec;
        spec.noflashupdate = true;
        patch::BuiltPatch built = patch::WritePatch(*box_, spec);
        Sh(std::string("cd '") + patch::kSandboxPatchDir +
           "' && mv hda1.tgz /etc/hda1-elsewhere.tgz && ln -s /etc/hda1-elsewhere.tgz hda1.tgz");
        std::string archive = box_->ReadFile("/etc/hda1-elsewhere.tgz");

        RunResult r = Update(decompress ? std::vector<std::string>{"-x", "-v", "/volume1"}
                                        : std::vector<std::string>{"-v", "/volume1"});
        ASSERT_EQ(r.exit_status, 0) << r;
        RunResult type = box_->Run({"/usr/bin/find", "/volume1", "-maxdepth", "1", "-name",
                                    "OrvaUpgrade.tar*", "-printf", "%f %y\n"});
        if (decompress) {
            EXPECT_EQ(type.out, "OrvaUpgrade.tar f\n");
            EXPECT_EQ(box_->ReadFile("/volume1/OrvaUpgrade.tar"), built.archive_data);
        } else {
            EXPECT_EQ(type.out, "OrvaUpgrade.tar.gz f\n");
            EXPECT_EQ(box_->ReadFile("/volume1/OrvaUpgrade.tar.gz"), archive);
        }
        EXPECT_NE(box_->ReadFile("/volume1/checksum.orva").find(" OrvaUpgrade.tar"),
                  std::string::npos);
        EXPECT_EQ(box_->ReadFile("/etc/hda1-elsewhere.tgz"), archive);
        e2e::ExpectReleased(*box_);
        box_.reset();
    }
}

}  // namespace
