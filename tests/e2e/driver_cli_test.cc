// The command line of the real program, run in the appliance sandbox.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"
#include "tests/e2e/messages.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

const std::string kUpdater = patch::SandboxPatchPath("updater");

class DriverCli : public ::testing::Test {
  protected:
    void Start(sandbox::Options options = {}) {
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
    }
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), kUpdater);
        return box_->Run(args, std::chrono::seconds(30), patch::kSandboxPatchDir);
    }
    std::vector<std::string> Errors() const { return e2e::ErrorTexts(*box_); }
    bool Logged(const std::string &text) const {
        auto errors = Errors();
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
    std::string Progress() const {
        return box_->Exists("/tmp/update.progress") ? box_->ReadFile("/tmp/update.progress")
                                                    : "<none>";
    }
    std::unique_ptr<Appliance> box_;
};

TEST_F(DriverCli, HelpPrintsBannerAndUsageAndLogsTheStart) {
    Start();
    RunResult r = Run({"-h"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[1], "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    EXPECT_EQ(lines[5], " -d: specify an upd@ter path and check version of system on disk.");
    EXPECT_EQ(lines[9], " -b: update bios.");
    EXPECT_EQ(r.out.back(), '\n');

    std::string log = box_->ReadFile("/var/log/orvaupdate.log");
    // "YYYY/MM/DD HH:MM:SS\tStart of the update...\n"
    ASSERT_EQ(log.size(), 19u + 1 + 22 + 1) << log;
    EXPECT_EQ(log.substr(19), "\tStart of the update...\n");
    EXPECT_EQ(log[4], '/');
    EXPECT_EQ(log[13], ':');
    EXPECT_TRUE(Logged("Start of the updater..."));
    EXPECT_EQ(Progress(), "<none>");
}

TEST_F(DriverCli, RejectedOptionsWriteA21AndExit255) {
    struct Row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"-q"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},  // missing argument
        {{"-k", "both"}, "updater: invalid option for -k [pre/post]"},
    };
    Start();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0]);
        if (box_->Exists("/tmp/update.progress")) box_->Remove("/tmp/update.progress");
        RunResult r = Run(row.args);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(Progress(), "A:-21:      ");
        EXPECT_TRUE(Logged(row.message));
    }
}

TEST_F(DriverCli, FactoryAndBiosModesEnterTheSecondWord) {
    Start();
    box_->Mkdir("/volume1/fdir");
    RunResult r = Run({"-f", "/volume1/missing"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_TRUE(Logged("fail to chdir, errno = 2, No such file or directory"));
    EXPECT_EQ(Progress(), "<none>");

    // With -s and -f as separate words, the second word is "-f" itself.
    r = Run({"-s", "-f", "/volume1/fdir"});
    EXPECT_EQ(r.exit_status, 3);

    r = Run({"-b", "/volume1/missing"});
    EXPECT_EQ(r.exit_status, 3);

    // "-sf DIR" enters DIR; the options after it are never parsed.
    box_->SetTool("/volume1/fdir/marker", "", 0);
    r = Run({"-sf", "/volume1/fdir", "-q"});
    EXPECT_NE(r.exit_status, 3);
    EXPECT_FALSE(Logged("updater: invalid option [?]"));
}

TEST_F(DriverCli, VersionCheckIsRefusedOnTheInstalledSystem) {
    Start();
    RunResult r = Run({"-d", patch::kSandboxPatchDir});
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_TRUE(Logged("Bad parameters: is network install: 0"));
    EXPECT_EQ(box_->Mounts().find("/tmpRoot"), std::string::npos);
}

}  // namespace

namespace {

// A program started by a bare name finds its patch under the volume: "<volume>/upd@te". The
// volume argument is cut to 31 characters, so a 40-character argument names the directory of
// its first 31.
TEST_F(DriverCli, VolumeArgumentIsCutTo31Characters) {
    Start();
    const std::string volume = "/volume1/abcdefghijklmnopqrstuvwxyz0123456789";
    const std::string cut = volume.substr(0, 31);
    box_->Mkdir(cut + "/upd@te");
    box_->CopyIn(Appliance::UpdaterPath(), "/usr/local/bin/updater");
    RunResult r = box_->Run({"updater", "-v", volume.substr(0, 40)}, std::chrono::seconds(30), "/");
    // The directory was entered: the run went on to its checks, which find no patch there.
    EXPECT_NE(r.exit_status, 3) << r;
    EXPECT_FALSE(Logged("fail to chdir, errno = 2, No such file or directory"));

    box_->Remove(cut + "/upd@te");
    r = box_->Run({"updater", "-v", volume.substr(0, 40)}, std::chrono::seconds(30), "/");
    EXPECT_EQ(r.exit_status, 3) << r;
    EXPECT_TRUE(Logged("fail to chdir, errno = 2, No such file or directory"));
}

}  // namespace

namespace {

// With both -k pre and -k post, the pre-update hooks run (their table holds the row of
// build 25000; the post-update table does not).
TEST_F(DriverCli, PreAndPostHooksTogetherRunThePreHooks) {
    Start();
    RunResult r = Run({"-k", "pre", "-k", "post"});
    EXPECT_TRUE(Logged("execute hook action for version: 25000")) << r;
    if (box_->Exists("/tmp/update.progress")) {
        EXPECT_EQ(box_->ReadFile("/tmp/update.progress").find("A:-21"), std::string::npos);
    }
    RunResult post = Run({"-k", "post"});
    EXPECT_EQ(post.exit_status, 0) << post;
}

}  // namespace
