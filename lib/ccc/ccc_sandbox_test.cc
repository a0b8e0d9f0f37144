// The virtualization cluster routines on the appliance sandbox: the package's tools are the
// sandbox's stand-ins, the messages go to its log catcher. Each action runs inside the sandbox
// as a run of its own (RunInside) and prints its result.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/ccc/ccc.h"
#include "sandbox/sandbox.h"

namespace {

// "prepare": the preparation's result and the callers' code; "rollback", "hard", "soft": the
// result; "running-as-1000": CCCIsRunning with effective ids 1000, then the effective ids.
// Returns the exit status of the run.
int Perform(const char *action) {
    if (strcmp(action, "prepare") == 0) {
        int result = CCCUpgradePrepare();
        printf("%d %d\n", result, CCCPrepareResultToCode(result));
    } else if (strcmp(action, "rollback") == 0) {
        printf("%d\n", CCCUpgradePrepareRollback());
    } else if (strcmp(action, "hard") == 0) {
        printf("%d\n", CCCPrecheckHard());
    } else if (strcmp(action, "soft") == 0) {
        printf("%d\n", CCCPrecheckSoft());
    } else if (strcmp(action, "running-as-1000") == 0) {
        if (setresgid(0, 1000, 0) != 0 || setresuid(0, 1000, 0) != 0) return 3;
        int running = CCCIsRunning();
        printf("%d %u %u\n", running, (unsigned)geteuid(), (unsigned)getegid());
    } else {
        return 2;
    }
    return 0;
}

constexpr char kTool[] = "/var/packages/Virtualization/target/bin/orvaccctool";
constexpr char kGuest[] = "/var/packages/Virtualization/target/bin/orvacccguest";
constexpr char kPrepare[] = "/usr/orva/bin/orvacccupgradeprepare";

using Calls = std::vector<std::vector<std::string>>;

class CCCSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            box_ = std::make_unique<sandbox::Appliance>();
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        box_->WriteFile("/etc.defaults/VERSION", "buildnumber=\"23000\"\nsmallfixnumber=\"0\"\n");
    }

    std::string Act(const char *action) {
        sandbox::RunResult r =
            box_->RunInside([action] { return Perform(action); }, std::chrono::seconds(30));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r.out;
    }

    // The family's messages at priority 3 without their "lib/ccc/ccc.cc:<line> " prefix.
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            size_t space = e.text.find(' ');
            if (e.priority == LOG_ERR && e.text.rfind("lib/ccc/ccc.cc:", 0) == 0) {
                texts.push_back(e.text.substr(space + 1));
            }
        }
        return texts;
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

TEST_F(CCCSandbox, PreparationOfAnIncompatibleClusterAndItsRollback) {
    // An old package: the cluster size is unknown (255), the preparation program answers 3.
    box_->SetTool(kTool, "", 255);
    box_->SetTool(kPrepare, "", 3);
    box_->SetTool(kGuest, "", 0);
    EXPECT_EQ(Act("prepare"), "3 58\n");
    EXPECT_EQ(box_->ToolCalls(kTool), (Calls{{kTool, "--cluster-size"}}));
    EXPECT_EQ(box_->ToolCalls(kPrepare), (Calls{{kPrepare}}));
    EXPECT_EQ(box_->ToolCalls(kGuest), Calls{});
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "CCC host upgrade preparing...",
                              "New version KOR is INCOMPATIBLE",
                              "Old package version, skip check cluster size",
                              "CCC upgrade prepare result[3]",
                          }));
    // The preparation answering 1 counts as success for the callers.
    box_->SetTool(kPrepare, "", 1);
    EXPECT_EQ(Act("prepare"), "1 0\n");
    // The rollback's own exit status 1 is still a done rollback.
    box_->SetTool(kTool, "", 1);
    EXPECT_EQ(Act("rollback"), "0\n");
    EXPECT_EQ(box_->ToolCalls(kTool).back(),
              (std::vector<std::string>{kTool, "--kor-upgrade-prepare-rollback"}));
    EXPECT_EQ(Messages().back(), "CCC upgrade prepare rollback result[1]");
}

TEST_F(CCCSandbox, ClusterSize255InTheChecks) {
    box_->SetTool(kTool, "", 255);
    EXPECT_EQ(Act("hard"), "0\n");
    EXPECT_EQ(Act("soft"), "-1\n");
    EXPECT_EQ(box_->ToolCalls(kTool),
              (Calls{{kTool, "--cluster-size"}, {kTool, "--cluster-size"}}));
}

TEST_F(CCCSandbox, PrivilegedSectionRaisesAndRestoresIds) {
    box_->WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n", 0600);
    EXPECT_EQ(Act("running-as-1000"), "1 1000 1000\n");
    std::vector<std::string> auth;
    for (const auto &e : box_->Syslog()) {
        if (e.facility == LOG_AUTH) {
            EXPECT_EQ(e.priority, LOG_INFO) << e.text;
            auth.push_back(e.text.substr(e.text.find(' ') + 1));
        }
    }
    EXPECT_EQ(auth, (std::vector<std::string>{"WARNING: setresgid(-1, 0, -1)",
                                              "WARNING: setresuid(-1, 0, -1)",
                                              "WARNING: setresuid(-1, 0, -1)"}));
}

}  // namespace
