// Tests of the virtualization cluster coordination. The package's files and tools live at
// fixed paths, so each test runs inside the appliance sandbox with stand-in tools that exit as
// told.
#include "lib/ccc/ccc.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "sandbox/sandbox.h"

namespace {

using Strings = std::vector<std::string>;

// A fresh appliance sandbox; the test fails and says why when there is none.
std::unique_ptr<sandbox::Appliance> NewSandbox() {
    // Building an Appliance throws when the sandbox cannot be set up. ADD_FAILURE is used rather
    // than FAIL, so this function can still return a value, and callers skip their body on null.
    try {
        return std::make_unique<sandbox::Appliance>();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "the appliance sandbox is unavailable: " << e.what();
        return nullptr;
    }
}

// Runs body on this thread inside a fresh appliance sandbox.
void RunIsolated(const std::function<void(sandbox::Appliance &)> &body) {
    // The Inside guard lasts for the body only, so every fixed path and tool of the family
    // resolves inside the box. The body runs in this process, which is why tests that change ids
    // use RunInside instead.
    std::unique_ptr<sandbox::Appliance> box = NewSandbox();
    if (!box) return;
    sandbox::Appliance::Inside inside(*box);
    body(*box);
}

// The arguments of each call of a stand-in tool, one line per call, separated by spaces.
std::string ToolCalls(const sandbox::Appliance &box, const std::string &path) {
    // argv[0], the tool's path, is dropped. A call without arguments gives an empty line, so a
    // single run with no arguments reads "\n".
    std::string text;
    for (const auto &argv : box.ToolCalls(path)) {
        for (size_t i = 1; i < argv.size(); ++i) text += (i > 1 ? " " : "") + argv[i];
        text += "\n";
    }
    return text;
}

// These must stay equal to the paths in lib/ccc/ccc.cc, because the family finds its files and
// tools only at those paths.
const std::string kTool = "/var/packages/Virtualization/target/bin/orvaccctool";
const std::string kGuest = "/var/packages/Virtualization/target/bin/orvacccguest";
const std::string kPrepSystem = "/usr/orva/bin/orvacccupgradeprepare";
const std::string kPrepPackage = "/var/packages/Virtualization/target/bin/orvacccupgradeprepare";
const std::string kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";
const std::string kForce = "/tmp/.ccc.force.incompatible.upgrade";
const std::string kIncompatible = "/usr/orva/etc/ccc/incompatible.upgrading";

// An empty smallfix leaves the key out entirely, which CCCCompatibilityCheck reads as smallfix 0
// without logging.
void SetVersion(sandbox::Appliance &box, const std::string &build, const std::string &smallfix = "") {
    std::string text = "majorversion=\"7\"\nbuildnumber=\"" + build + "\"\n";
    if (!smallfix.empty()) {
        text += "smallfixnumber=\"" + smallfix + "\"\n";
    }
    box.WriteFile("/etc.defaults/VERSION", text);
}

// The cluster tool answering each option with its own exit status (-1: killed by a signal).
void SetClusterTool(sandbox::Appliance &box, int size, int all_stopped = 0, int prepare = 0, int rollback = 0) {
    // A negative status makes the script kill its own shell with SIGKILL, so the family sees a
    // death by signal rather than an exit. For example, answer(-1) gives "kill -9 $$" and
    // answer(3) gives "exit 3".
    auto answer = [](int status) {
        return status < 0 ? std::string("kill -9 $$") : "exit " + std::to_string(status);
    };
    // The case statement covers only the four options the family passes. Each option answers with
    // its own status, so one tool can play every role in a test.
    box.SetTool(kTool, "", 99,
                  "case \"$1\" in\n"
                  "--cluster-size) " +
                      answer(size) +
                      ";;\n"
                      "--is-all-vm-stop-in-cluster) " +
                      answer(all_stopped) +
                      ";;\n"
                      "--kor-upgrade-prepare) " +
                      answer(prepare) +
                      ";;\n"
                      "--kor-upgrade-prepare-rollback) " +
                      answer(rollback) +
                      ";;\n"
                      "esac\n");
}

// The texts of this family's messages without their "lib/ccc/ccc.cc:<line> " prefix.
Strings Messages(sandbox::Appliance &box) {
    // TakeSyslog drains the catcher, so each call sees only the messages since the previous one.
    // Lines without the "lib/ccc/" prefix are kept whole.
    Strings out;
    for (const sandbox::SyslogEntry &entry : box.TakeSyslog()) {
        const std::string &text = entry.text;
        size_t space = text.find(' ');
        out.push_back(text.rfind("lib/ccc/", 0) == 0 && space != std::string::npos
                          ? text.substr(space + 1)
                          : text);
    }
    return out;
}

bool Contains(const Strings &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// One sandbox serves all cases. The override is removed and the log drained before each case, so
// neither a file nor a message can carry over into the next.
TEST(CCCCompatibilityCheck, FloorAndOverride) {
    struct Case {
        const char *name;
        std::string build, smallfix;
        std::string override_text;  // empty: no override file
        int result;
        std::string message;  // expected among the messages, if not empty
    };
    // The last two rows give only vernum_compatible, so the floor stays. Build 23600 passes it,
    // and build 23526 is still below it and gives 2.
    const std::vector<Case> cases = {
        {"one below the floor", "23526", "", "", 2, ""},
        {"the floor", "23527", "0", "", 0, ""},
        {"the floor without smallfix", "23527", "", "", 0, ""},
        {"above the floor", "23528", "", "", 0, ""},
        {"far above", "99999", "3", "", 0, ""},
        {"override raises the floor", "23999", "9",
         "vernum_compatible=24000\ncritnum_compatible=5\n", 2,
         "use compatibility.record.overwrite.qc 24000:5"},
        {"override critnum", "24000", "4",
         "vernum_compatible=\"24000\"\ncritnum_compatible=\"5\"\n", 2,
         "use compatibility.record.overwrite.qc 24000:5"},
        {"override met", "24000", "5", "vernum_compatible=24000\ncritnum_compatible=5\n", 0,
         "use compatibility.record.overwrite.qc 24000:5"},
        {"override without critnum is ignored", "23600", "", "vernum_compatible=24000\n", 0, ""},
        {"override without critnum keeps the floor", "23526", "", "vernum_compatible=1\n", 2, ""},
    };
    RunIsolated([&](sandbox::Appliance &box) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SetVersion(box, c.build, c.smallfix);
            (void)unlink(kOverride.c_str());
            if (!c.override_text.empty()) {
                box.WriteFile(kOverride, c.override_text);
            }
            (void)box.TakeSyslog();
            // Only the override cases log, showing the numbers read from the file; a plain check
            // logs nothing at all.
            EXPECT_EQ(CCCCompatibilityCheck(), c.result);
            Strings messages = Messages(box);
            if (c.message.empty()) {
                EXPECT_EQ(messages, Strings{});
            } else {
                EXPECT_EQ(messages, Strings{c.message});
            }
        }
    });
}

// A fresh box has no VERSION file, so the first read of buildnumber fails. Afterwards a VERSION
// without that key fails the same way.
TEST(CCCCompatibilityCheck, UnreadableBuildNumber) {
    RunIsolated([](sandbox::Appliance &box) {
        EXPECT_EQ(CCCCompatibilityCheck(), 1);
        Strings messages = Messages(box);
        ASSERT_EQ(messages.size(), 1u);
        // Only the start of the message is fixed; the rest of the error text varies.
        EXPECT_EQ(messages[0].rfind("Get buildnumber fail[0x0900 ", 0), 0u) << messages[0];
        box.WriteFile("/etc.defaults/VERSION", "majorversion=7\n");
        EXPECT_EQ(CCCCompatibilityCheck(), 1);
        // With no force marker, the unreadable result 1 makes the hard precheck fail with -1.
        EXPECT_EQ(CCCPrecheckHard(), -1);
        EXPECT_TRUE(Contains(Messages(box), "Failed to check compatible version [1]"));
    });
}

TEST(CCCPrecheckHard, AnswersByClusterSizeAndMachines) {
    struct Case {
        const char *name;
        bool tool;
        int size, all_stopped;
        int result;
        std::string message;
    };
    // all_stopped is 9 in the first three rows, but those sizes answer before the machines are
    // asked about, so it is never used.
    const std::vector<Case> cases = {
        {"alone", true, 1, 9, 0, ""},
        {"old package, size", true, 255, 9, 0, "Old package version, skip check cluster size"},
        {"size unknown", true, 0, 9, -1, "Failed to check cluster size"},
        {"all stopped", true, 3, 0, 0, "Cluster has 3 member, need to check all vm stop"},
        {"not healthy", true, 2, 1, 1, "Cluster is not health during precheck"},
        {"still running", true, 2, 2, 2, "Some vm are still running during precheck"},
        {"old package, machines", true, 2, 255, 0, "Old package version, skip check all vm stop"},
        {"unknown answer", true, 2, 7, -1, "Unknown error 7 during precheck vm stop"},
        {"tool killed", true, 2, -1, -1, "Unknown error -1 during precheck vm stop"},
        {"no tool", false, 0, 0, -1, "New version KOR is INCOMPATIBLE"},
    };
    RunIsolated([&](sandbox::Appliance &box) {
        // Build 23000 is below the floor, so every case takes the incompatible path to the tool.
        SetVersion(box, "23000", "0");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            (void)unlink(kTool.c_str());
            if (c.tool) {
                SetClusterTool(box, c.size, c.all_stopped);
            }
            (void)box.TakeSyslog();
            EXPECT_EQ(CCCPrecheckHard(), c.result);
            Strings messages = Messages(box);
            // PrecheckStart logs its opening line before anything else.
            EXPECT_EQ(messages.front(), "CCC host upgrade pre-hardchecking...");
            if (!c.message.empty()) {
                EXPECT_TRUE(Contains(messages, c.message)) << c.message;
            }
        }
    });
}

TEST(CCCPrecheckHard, CompatibleMarkedOrForced) {
    RunIsolated([](sandbox::Appliance &box) {
        SetVersion(box, "23527", "0");
        // The tool would answer "still running", so any call to it would change the result. At the
        // floor build it is never run, as the absent .calls file shows.
        SetClusterTool(box, 2, 2);
        EXPECT_EQ(CCCPrecheckHard(), 0);
        EXPECT_FALSE(box.Exists(kTool + ".calls"));
        // Forced: the compatible build takes the incompatible path.
        box.WriteFile(kForce, "");
        // The force marker sends the compatible build to the tool, which answers 2 (still
        // running).
        EXPECT_EQ(CCCPrecheckHard(), 2);
        EXPECT_EQ(ToolCalls(box, kTool), "--cluster-size\n--is-all-vm-stop-in-cluster\n");
        // Already under an incompatible upgrade: nothing to check.
        box.WriteFile(kIncompatible, "");
        (void)box.TakeSyslog();
        // The incompatible marker is checked before the force marker, so the force file still
        // present makes no difference.
        EXPECT_EQ(CCCPrecheckHard(), 0);
        EXPECT_EQ(
            Messages(box),
            (Strings{"CCC host upgrade pre-hardchecking...",
                     "Cluster is already under incompatible upgrading during pre-hardcheck"}));
    });
}

TEST(CCCPrecheckSoft, AnswersByClusterSize) {
    struct Case {
        const char *name;
        bool tool;
        int size;
        int result;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"alone", true, 1, 0, ""},
        {"old package", true, 255, -1, "Old package version, skip softcheck cluster size"},
        {"size unknown", true, 0, 1, "Failed to softcheck cluster size"},
        {"members", true, 4, 1, "Cluster has 4 member, need to softcheck"},
        {"no tool", false, 0, -1, ""},
    };
    RunIsolated([&](sandbox::Appliance &box) {
        // Build 20000 forces the incompatible path. An old package fails here (-1), whereas the
        // hard check passes it.
        SetVersion(box, "20000");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            (void)unlink(kTool.c_str());
            if (c.tool) {
                SetClusterTool(box, c.size);
            }
            (void)box.TakeSyslog();
            EXPECT_EQ(CCCPrecheckSoft(), c.result);
            Strings messages = Messages(box);
            EXPECT_EQ(messages.front(), "CCC host upgrade pre-softchecking...");
            if (!c.message.empty()) {
                EXPECT_TRUE(Contains(messages, c.message)) << c.message;
            }
        }
        // The last case left the tool removed, yet the floor build still gives 0, because a
        // compatible build never reaches the tool.
        SetVersion(box, "23527");
        EXPECT_EQ(CCCPrecheckSoft(), 0);
    });
}

TEST(CCCUpgradePrepare, CompatibleOrAloneShutsGuestsDown) {
    RunIsolated([](sandbox::Appliance &box) {
        box.SetTool(kGuest, "", 0);
        SetVersion(box, "23600");
        // Build 23600 is compatible: the guests are shut down with -S, and the tool is never
        // asked.
        EXPECT_EQ(CCCUpgradePrepare(), 0);
        EXPECT_EQ(ToolCalls(box, kGuest), "-S\n");
        EXPECT_EQ(Messages(box), (Strings{"CCC host upgrade preparing...",
                                           "New version KOR is compatible with current cluster",
                                           "Start to shutdown guests before upgrading"}));
        SetVersion(box, "23000");
        SetClusterTool(box, 1);
        box.SetTool(kPrepSystem, "", 3);
        // Size 1 makes the incompatible build count as a single host. The guests are shut down,
        // and the preparation program, which would answer 3, never runs.
        EXPECT_EQ(CCCUpgradePrepare(), 0);
        EXPECT_EQ(ToolCalls(box, kGuest), "-S\n-S\n");
        EXPECT_FALSE(box.Exists(kPrepSystem + ".calls"));
        EXPECT_TRUE(
            Contains(Messages(box), "New version KOR is incompatible but is in single host mode"));
        // A guest tool that cannot shut down is only logged.
        box.SetTool(kGuest, "", 0, "kill -9 $$\n");
        // The guest tool is killed, which is only logged, and the result stays 0.
        EXPECT_EQ(CCCUpgradePrepare(), 0);
        EXPECT_TRUE(Contains(Messages(box), "Failed to shutdown guests before upgrading"));
        (void)unlink(kGuest.c_str());
        // With the guest tool gone, the function logs twice and runs nothing.
        CCCShutdownGuests();
        EXPECT_EQ(Messages(box),
                  (Strings{"Start to shutdown guests before upgrading",
                           "Failed to exec /var/packages/Virtualization/target/bin/orvacccguest, "
                           "file not exist"}));
    });
}

TEST(CCCUpgradePrepare, RunsThePreparationAndReturnsItsStatus) {
    struct Case {
        const char *name;
        int size;
        bool system_prep, package_prep;
        int prep_status;  // -1: killed
        int result;
        int code;         // the callers' mapping
        std::string ran;  // which program recorded a call
        std::string message;
    };
    // "killed" gives 4 and so 57. "the tool's own preparation" has neither program, so the cluster
    // tool's option answers. "size unknown" returns -1 before any program runs.
    const std::vector<Case> cases = {
        {"cluster-size 255 still prepares", 255, true, true, 0, 0, 0, kPrepSystem,
         "CCC upgrade prepare success"},
        {"status 3", 3, true, false, 3, 3, 58, kPrepSystem, "CCC upgrade prepare result[3]"},
        {"status 2", 3, false, true, 2, 2, 56, kPrepPackage, "CCC upgrade prepare result[2]"},
        {"status 1 is success", 3, true, false, 1, 1, 0, kPrepSystem,
         "CCC upgrade prepare result[1]"},
        {"status 9", 3, true, false, 9, 9, 57, kPrepSystem, "CCC upgrade prepare result[9]"},
        {"killed", 3, true, false, -1, 4, 57, kPrepSystem, "CCC upgrade prepare failed"},
        {"the tool's own preparation", 3, false, false, 3, 3, 58, kTool,
         "CCC upgrade prepare result[3]"},
        {"size unknown", 0, true, false, 0, -1, 57, "", "Failed to check cluster size"},
    };
    RunIsolated([&](sandbox::Appliance &box) {
        SetVersion(box, "23000");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // Tools and their .calls records are removed, so each case chooses afresh which
            // program exists.
            for (const std::string &p : {kTool, kPrepSystem, kPrepPackage}) {
                (void)unlink(p.c_str());
                (void)unlink((p + ".calls").c_str());
            }
            // The prepare status is given to the cluster tool too, for the case where it runs the
            // preparation itself.
            SetClusterTool(box, c.size, 0, c.prep_status);
            std::string prep_script = c.prep_status < 0 ? "kill -9 $$\n" : "";
            const int prep_exit = std::max(c.prep_status, 0);  // a killed tool never exits
            for (const std::string &p : {kTool, kPrepSystem, kPrepPackage}) box.ClearToolCalls(p);
            if (c.system_prep) {
                box.SetTool(kPrepSystem, "", prep_exit, prep_script);
            }
            if (c.package_prep) {
                box.SetTool(kPrepPackage, "", prep_exit, prep_script);
            }
            (void)box.TakeSyslog();
            int result = CCCUpgradePrepare();
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(CCCPrepareResultToCode(result), c.code);
            Strings messages = Messages(box);
            EXPECT_TRUE(Contains(messages, c.message)) << c.message;
            // When the cluster tool prepares, its record shows the size query and then the
            // preparation option. A preparation program runs once with no arguments.
            if (c.ran == kTool) {
                EXPECT_EQ(ToolCalls(box, kTool), "--cluster-size\n--kor-upgrade-prepare\n");
            } else if (!c.ran.empty()) {
                EXPECT_EQ(ToolCalls(box, c.ran), "\n");
            }
            // The package program must stay unrun whenever another is expected. In the first case
            // both programs exist, and the system one wins.
            if (c.ran != kPrepPackage) {
                EXPECT_FALSE(box.Exists(kPrepPackage + ".calls"));
            }
        }
        // Nothing to run the preparation with.
        for (const std::string &p : {kTool, kPrepSystem, kPrepPackage}) {
            (void)unlink(p.c_str());
        }
        (void)box.TakeSyslog();
        // With no tool at all, the size query is skipped and no program can be found, so the
        // result is 4.
        EXPECT_EQ(CCCUpgradePrepare(), 4);
        EXPECT_EQ(Messages(box),
                  (Strings{"CCC host upgrade preparing...", "New version KOR is INCOMPATIBLE",
                           "Failed to find upgrade prepare binary", "CCC upgrade prepare failed"}));
        // Already under an incompatible upgrade.
        box.WriteFile(kIncompatible, "");
        // The marker returns 1 at once, before any other check.
        EXPECT_EQ(CCCUpgradePrepare(), 1);
        EXPECT_EQ(CCCPrepareResultToCode(1), 0);
    });
}

TEST(CCCUpgradePrepareRollback, OnlyAToolThatCannotRunFails) {
    RunIsolated([](sandbox::Appliance &box) {
        // The box starts without the tool, so nothing can run.
        EXPECT_EQ(CCCUpgradePrepareRollback(), -1);
        EXPECT_EQ(Messages(box),
                  Strings{"Failed to exec "
                          "/var/packages/Virtualization/target/bin/orvaccctool, file not exist"});
        SetClusterTool(box, 0, 0, 0, 1);
        // The rollback's exit status 1 is logged, but the result is still 0.
        EXPECT_EQ(CCCUpgradePrepareRollback(), 0);
        EXPECT_EQ(ToolCalls(box, kTool), "--kor-upgrade-prepare-rollback\n");
        EXPECT_EQ(Messages(box), Strings{"CCC upgrade prepare rollback result[1]"});
        SetClusterTool(box, 0, 0, 0, -1);
        // A tool killed by a signal is the only failing run.
        EXPECT_EQ(CCCUpgradePrepareRollback(), -1);
        EXPECT_EQ(Messages(box), Strings{"CCC upgrade prepare rollback failed"});
    });
}

TEST(CCCPrepareResultToCode, SharedMapping) {
    // Every value outside 0..3 maps to 57, including the 4 and -1 of CCCUpgradePrepare.
    const int table[][2] = {{0, 0}, {1, 0}, {2, 56}, {3, 58}, {4, 57}, {-1, 57}, {255, 57}};
    for (const auto &row : table) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(CCCPrepareResultToCode(row[0]), row[1]);
    }
}

// The effective ids are already 0 here, so the privileged section changes nothing and logs nothing
// across the four reads.
TEST(CCCPrivilegedSection, RootChangesNothingAndLogsNothing) {
    RunIsolated([](sandbox::Appliance &box) {
        // Upper-case YES still counts as running.
        box.WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=\"YES\"\n", 0600);
        EXPECT_EQ(CCCIsRunning(), 1);
        EXPECT_EQ(CCCIsIncompatibleUpgrading(), 0);
        box.WriteFile(kIncompatible, "");
        EXPECT_EQ(CCCIsIncompatibleUpgrading(), 1);
        box.WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=no\n", 0600);
        EXPECT_EQ(CCCIsRunning(), 0);
        EXPECT_EQ(box.TakeSyslog().size(), 0u);
    });
}

// The ids of the whole process change: the routine runs in a copy of this process (RunInside),
// and its messages are looked at once it has ended.
TEST(CCCPrivilegedSection, RaisesAndRestoresEffectiveIds) {
    std::unique_ptr<sandbox::Appliance> box = NewSandbox();
    if (!box) return;
    // Readable by root only: the answer shows that the ids were raised.
    box->WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=yes\n", 0600);
    // Counts the log lines, so that only the first routine's three messages are kept as texts.
    size_t after_first = 0;
    sandbox::RunResult r = box->RunInside([&] {
        (void)chmod("/usr/orva/etc/ccc", 0700);
        EXPECT_EQ(setresgid(0, 1000, 0), 0);
        // The real and saved ids stay 0 while the effective ids become 1000 and 1001. This is what
        // lets the section set its effective ids back to 0.
        EXPECT_EQ(setresuid(0, 1001, 0), 0);
        // A result of 1 shows that the ids were raised. The following checks show that the
        // destructor put them back to 1001 and 1000.
        EXPECT_EQ(CCCIsRunning(), 1);
        EXPECT_EQ(geteuid(), 1001u);
        EXPECT_EQ(getegid(), 1000u);
        EXPECT_EQ(CCCIsIncompatibleUpgrading(), 0);
        EXPECT_EQ(geteuid(), 1001u);
        EXPECT_EQ(getegid(), 1000u);
        // Back to root, and traceable again, for the leak check of the sanitizer build.
        EXPECT_EQ(setresuid(0, 0, 0), 0);
        EXPECT_EQ(setresgid(0, 0, 0), 0);
        (void)prctl(PR_SET_DUMPABLE, 1);
        // Failures inside the copy reach this test only through this exit status.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r;
    std::vector<sandbox::SyslogEntry> log = box->TakeSyslog();
    Strings texts;
    for (const auto &line : log) {
        EXPECT_EQ(line.facility, LOG_AUTH);
        EXPECT_EQ(line.priority, LOG_INFO);
        // Trace of one routine: the constructor logs raising the gid and then the uid. The
        // destructor raises the uid to 0 again, so it can restore the gid, and logs that;
        // restoring 1000 and 1001 is not logged.
        if (++after_first <= 3) texts.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    // Three messages for each of the two routines.
    EXPECT_EQ(texts, (Strings{"WARNING: setresgid(-1, 0, -1)", "WARNING: setresuid(-1, 0, -1)",
                              "WARNING: setresuid(-1, 0, -1)"}));
    // Three messages for each of the two routines give six.
    EXPECT_EQ(log.size(), 6u);
}

TEST(CCCPrivilegedSection, FailureIsLoggedAndTheReadStillRuns) {
    std::unique_ptr<sandbox::Appliance> box = NewSandbox();
    if (!box) return;
    box->WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=yes\n", 0600);
    sandbox::RunResult r = box->RunInside([] {
        // No id of the process is 0: the ids cannot be raised.
        EXPECT_EQ(setresgid(1000, 1000, 1000), 0);
        EXPECT_EQ(setresuid(1001, 1001, 1001), 0);
        // The read then runs without privilege, fails on the 0600 file, and gives 0. The
        // destructor finds both ids unchanged, so it logs nothing.
        EXPECT_EQ(CCCIsRunning(), 0);
        (void)prctl(PR_SET_DUMPABLE, 1);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.exit_status, 0) << r;
    Strings texts;
    for (const auto &line : box->TakeSyslog()) {
        // The failed read of the settings file has its own message.
        if (line.facility != LOG_AUTH) {
            continue;
        }
        // Only the two constructor lines reach the authorisation log, both at error priority.
        EXPECT_EQ(line.priority, LOG_ERR);
        texts.push_back(line.text.substr(line.text.find(' ') + 1));
    }
    EXPECT_EQ(texts, (Strings{"ERROR: setresgid(-1, 0, -1) [Operation not permitted]",
                              "ERROR: ENTERCriticalSection"}));
}

}  // namespace
