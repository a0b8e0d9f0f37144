// The pre- and post-update hooks (-k pre, -k post) of the real program in the appliance sandbox.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

// The updater as copied into the sandbox; Run puts it before the given arguments, so each test
// passes only the options such as "-k pre".
const std::string kUpdater = patch::SandboxPatchPath("updater");
// Each syslog line the program writes starts with "<source file>:<line> ", and Messages matches on
// these three prefixes to tell the runner's messages from those of the two hook libraries.
constexpr char kRunner[] = "updater/hooks/updater_hook.cc";
constexpr char kPreLib[] = "updater/hooks/updater_hook_pre_lib.cc";
constexpr char kPostLib[] = "updater/hooks/updater_hook_post_lib.cc";
// The tests write runccc="yes" into kCccInfo to make the appliance take part in a virtualization
// cluster; without that file, the post hook does nothing.
constexpr char kCccInfo[] = "/usr/orva/etc/ccc/cccinfo.conf";
constexpr char kCccPrepare[] = "/usr/orva/bin/orvacccupgradeprepare";
constexpr char kCccTool[] = "/var/packages/Virtualization/target/bin/orvaccctool";
constexpr char kCccForce[] = "/tmp/.ccc.force.incompatible.upgrade";

class HooksCli : public ::testing::Test {
  protected:
    // Each call builds a new appliance and drops the previous one, so each row of a table test
    // starts with none of the files written for earlier rows.
    void Start(sandbox::Options options = {}) {
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
    }
    void SetBuild(const std::optional<std::string> &build) {
        // Without a build, the buildnumber line is left out entirely, which differs from an empty
        // build: the table shows that only a missing line logs "Failed to get buildnum", yet both
        // run rows 4 and 5.
        std::string version = "majorversion=\"6\"\nminorversion=\"2\"\n";
        if (build) version += "buildnumber=\"" + *build + "\"\n";
        box_->WriteFile("/etc.defaults/VERSION", version);
    }
    // A passive node of a running high-availability cluster that takes part in a
    // virtualization cluster: rows 0 and 3 show that they ran (row 0 logs that it skips the
    // preparation, row 3 keeps the peer's disk information), the others have nothing to do.
    void MakePassiveClusterNode() {
        box_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
        box_->WriteFile("/tmp/.ha.running", "");
        box_->WriteFile("/tmp/ha/info_hd.remote", "disk info of the peer\n");
        box_->Mkdir("/var/lib/ha");
    }
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), kUpdater);
        // Every run has a 30-second limit and starts in the patch directory.
        return box_->Run(args, std::chrono::seconds(30), patch::kSandboxPatchDir);
    }
    // Priority-3 messages of one source file, with "<file>:<line> " taken off.
    std::vector<std::string> Messages(const std::string &source) const {
        std::vector<std::string> texts;
        const std::string prefix = source + ":";
        for (const auto &e : box_->Syslog()) {
            // rfind(prefix, 0) == 0 is a starts-with test, and only LOG_ERR entries count. For
            // example, "updater/hooks/updater_hook.cc:88 execute hook action for version: 25000"
            // becomes "execute hook action for version: 25000".
            if (e.priority != LOG_ERR || e.text.rfind(prefix, 0) != 0) continue;
            const size_t space = e.text.find(' ');
            // A matching entry with no space still adds an empty text, so the count of messages
            // stays exact.
            texts.push_back(space == std::string::npos ? "" : e.text.substr(space + 1));
        }
        return texts;
    }
    bool Logged(const std::string &source, const std::string &text) const {
        auto m = Messages(source);
        // The match is exact and against whole messages.
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    std::unique_ptr<Appliance> box_;
};

TEST_F(HooksCli, PreHooksSelectRowsByInstalledBuild) {
    struct Row {
        std::optional<std::string> build;
        bool row4;  // the vault re-keying (threshold 23722)
        bool row5;  // the mitigation synchronisation (threshold 25000)
    };
    // The build is compared as a number: row 4 runs up to 23722 and row 5 up to 25000, and both
    // boundaries are inclusive. "24000-rc1" behaves as 24000, and a missing or empty build runs
    // both rows.
    const Row rows[] = {
        {"23722", true, true},      {"23721", true, true},   {"23723", false, true},
        {"25000", false, true},     {"25001", false, false}, {"40000", false, false},
        {std::nullopt, true, true}, {"", true, true},        {"24000-rc1", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.build ? "buildnumber=" + *row.build : std::string("no buildnumber"));
        Start();
        SetBuild(row.build);
        MakePassiveClusterNode();
        RunResult r = Run({"-k", "pre"});
        // Row 4 fails here (this appliance has no boot partition), but it is soft: row 5 still
        // runs and the run succeeds.
        EXPECT_EQ(r.exit_status, 0) << r;
        EXPECT_TRUE(Logged(kPreLib, "Passvie node for OHA, skip virtualization analyze"));
        EXPECT_EQ(box_->ReadFile("/var/lib/ha/info_hd.remote"), "disk info of the peer\n");
        std::vector<std::string> expected;
        if (!row.build) expected.push_back("Failed to get buildnum from /etc.defaults/VERSION");
        if (row.row4) {
            expected.push_back("execute hook action for version: 23722");
            expected.push_back("failed to execute action: 23722");
        }
        if (row.row5) expected.push_back("execute hook action for version: 25000");
        EXPECT_EQ(Messages(kRunner), expected);
        // The vault message appears exactly when row 4 ran, whatever the build.
        EXPECT_EQ(Logged(kPreLib, "UpdateOrvaPKIVaultKey fail (open)"), row.row4);
    }
}

TEST_F(HooksCli, MissingVersionFileRunsEveryRow) {
    Start();
    // The removal is guarded because the sandbox image may lack the file.
    if (box_->Exists("/etc.defaults/VERSION")) box_->Remove("/etc.defaults/VERSION");
    RunResult r = Run({"-k", "pre"});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kRunner), (std::vector<std::string>{
                                     "Failed to get buildnum from /etc.defaults/VERSION",
                                     "execute hook action for version: 23722",
                                     "failed to execute action: 23722",
                                     "execute hook action for version: 25000",
                                 }));
}

TEST_F(HooksCli, HardPreHookFailureStopsTheRunWithItsResult) {
    struct Row {
        int prepare_status;
        int exit_status;
    };
    // The virtualization cluster's preparation results as row 0 maps them.
    const Row rows[] = {{2, 56}, {3, 58}, {5, 57}, {1, 0}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE("preparation exits " + std::to_string(row.prepare_status));
        Start();
        SetBuild("23000");
        box_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
        // These files do not include MakePassiveClusterNode's, so row 0 calls the preparation tool
        // rather than skipping it; the call count asserted below is one.
        box_->WriteFile(kCccForce, "");
        box_->SetTool(kCccPrepare, "", row.prepare_status);
        RunResult r = Run({"-k", "pre"});
        EXPECT_EQ(r.exit_status, row.exit_status) << r;
        EXPECT_EQ(box_->ToolCalls(kCccPrepare).size(), 1u);
        std::vector<std::string> expected;
        if (row.exit_status != 0) {
            // No message from rows 4 or 5 follows, so a hard failure stops the later rows.
            expected = {"failed to execute action: 0",
                        "upgrade flow is interruptted by hard type pre-hook, err=" +
                            std::to_string(row.exit_status)};
        } else {
            // Rows 4 and 5 ran after it.
            expected = {"execute hook action for version: 23722", "failed to execute action: 23722",
                        "execute hook action for version: 25000"};
        }
        EXPECT_EQ(Messages(kRunner), expected);
    }
}

// No kCccTool exists, so the rollback fails with -1. The runner logs the failure, yet the exit
// status stays 0 because a post-hook failure does not stop the run.
TEST_F(HooksCli, PostHookFailureIsLoggedAndTheRunSucceeds) {
    Start();
    SetBuild("23722");
    box_->WriteFile(kCccInfo, "runccc=\"yes\"\n");  // and no cluster tool to roll back with
    RunResult r = Run({"-k", "post"});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kPostLib),
              std::vector<std::string>{"Failed to rollback upgrade prepare, ret: -1"});
    EXPECT_EQ(Messages(kRunner),
              (std::vector<std::string>{"failed to execute action: 0",
                                        "post-hook of version 0 failed, err=255"}));
}

TEST_F(HooksCli, PostHookRollsBackTheVirtualizationPreparation) {
    Start();
    SetBuild("30000");
    box_->WriteFile(kCccInfo, "runccc=\"yes\"\n");
    box_->SetTool(kCccTool, "", 0);
    RunResult r = Run({"-k", "post"});
    EXPECT_EQ(r.exit_status, 0) << r;
    // The rollback is a single call with one option, and a zero exit leaves both sources silent.
    EXPECT_EQ(
        box_->ToolCalls(kCccTool),
        (std::vector<std::vector<std::string>>{{kCccTool, "--kor-upgrade-prepare-rollback"}}));
    EXPECT_TRUE(Messages(kRunner).empty());
    EXPECT_TRUE(Messages(kPostLib).empty());
}

// No kCccInfo is written here, so no runner message appears even at build 23722.
TEST_F(HooksCli, PostHookOutsideAVirtualizationClusterDoesNothing) {
    Start();
    SetBuild("23722");
    RunResult r = Run({"-k", "post"});
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_TRUE(Messages(kRunner).empty());
}

}  // namespace
