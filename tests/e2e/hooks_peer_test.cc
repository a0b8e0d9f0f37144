// The pre-update hooks that prepare the high-availability peer and synchronise the mitigation
// setting, run by the real program (-k pre) on an active node in the appliance sandbox. The
// cluster's tools are stand-ins; sed and the shell are the system's own.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "patch/patch_builder.h"
#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;
using Calls = std::vector<std::vector<std::string>>;

const std::string kUpdater = patch::SandboxPatchPath("updater");
constexpr char kRunner[] = "updater/hooks/updater_hook.cc";
constexpr char kPreLib[] = "updater/hooks/updater_hook_pre_lib.cc";
// Start writes kHandler here with mode 0755. The pre hook edits this file in place and sends it to
// the peer with rsync.
constexpr char kScript[] = "/tmp/ha/handle_ais.sh";
// When kPackageInfo exists, the package tool is used and the built-in one is never called, as
// PackageClusterInstallsThePatchCheckHandler checks.
constexpr char kBuiltinTool[] = "/usr/orva/orvaha/sbin/orvaha";
constexpr char kPackageTool[] = "/var/packages/RudeRidedezuroda/target/sbin/orvaha";
constexpr char kPackageInfo[] = "/var/packages/RudeRidedezuroda/INFO";
constexpr char kRsync[] = "/usr/bin/rsync";
// The peer notification goes through /bin/crm_node, while the mitigation request goes through
// /usr/bin/crm_node, so each test sets the one it watches.
constexpr char kSender[] = "/bin/crm_node";
constexpr char kMitigationSender[] = "/usr/bin/crm_node";
constexpr char kWebApi[] = "/usr/orva/bin/orvawebapi";

// A handler script like the cluster's: a case statement on the message's first word.
constexpr char kHandler[] =
    "#!/bin/sh\n"
    "log() { echo \"$*\" >> /tmp/ha/handler.log; }\n"
    "case \"$(cut -b 1-8 \"$1\")\" in\n"
    "\"P_CHKREQ\")\n\tlog old-check\n\t;;\n"
    "\"STRUCT  \")\n\tlog struct\n\t;;\n"
    "esac\n";

// The cluster control tool's answers per option.
std::string ControlTool(const std::string &status, const std::string &name_cmd,
                        const std::string &ip_cmd) {
    // The status is echoed inside single quotes, so it must not contain one. name_cmd and ip_cmd
    // are shell commands, which lets rows choose echo (trailing newline), printf (none) or ":" (no
    // output). For example, ControlTool("healthy", "echo p", ":") makes --remote-drbdip print
    // nothing.
    return "case \"$1\" in\n--status) echo '" + status + "' ;;\n--remote-name) " + name_cmd +
           " ;;\n--remote-drbdip) " + ip_cmd + " ;;\nesac";
}

class HooksPeer : public ::testing::Test {
  protected:
    void Start() {
        box_ = std::make_unique<Appliance>();
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        // Active node of a running cluster; the build runs rows 0 to 3, or with 25000 to 5.
        box_->WriteFile("/tmp/.ha.running", "");
        box_->WriteFile("/tmp/ha_role_active", "");
        // kHandler picks a branch on the first eight bytes of the message file (cut -b 1-8). That
        // is why "STRUCT  " is padded with two spaces, and why a branch inserted ahead of an
        // existing one wins: the shell's case takes the first matching pattern.
        box_->WriteFile(kScript, kHandler, 0755);
        box_->Mkdir("/var/lib/ha");
        box_->WriteFile("/tmp/ha/info_hd.remote", "peer disks\n");
        SetBuild("30000");
    }
    void SetBuild(const std::string &build) {
        // Unlike the other fixture, only the buildnumber line is written.
        box_->WriteFile("/etc.defaults/VERSION", "buildnumber=\"" + build + "\"\n");
    }
    RunResult Run() {
        return box_->Run({kUpdater, "-k", "pre"}, std::chrono::seconds(30),
                         patch::kSandboxPatchDir);
    }
    // Keeps only LOG_ERR entries whose text starts with "<source>:", with everything up to the
    // first space cut off.
    std::vector<std::string> Messages(const std::string &source) const {
        std::vector<std::string> texts;
        const std::string prefix = source + ":";
        for (const auto &e : box_->Syslog()) {
            if (e.priority != LOG_ERR || e.text.rfind(prefix, 0) != 0) continue;
            const size_t space = e.text.find(' ');
            texts.push_back(space == std::string::npos ? "" : e.text.substr(space + 1));
        }
        return texts;
    }
    std::unique_ptr<Appliance> box_;
};

TEST_F(HooksPeer, BuiltInClusterEditsSendsAndNotifiesThePeer) {
    Start();
    box_->SetTool(kBuiltinTool, "", 0,
                  ControlTool("healthy", "echo peer-node", "printf 127.0.0.2"));
    box_->SetTool(kRsync, "", 0);
    box_->SetTool(kSender, "", 0);
    RunResult r = Run();
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kRunner), std::vector<std::string>{});
    EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{});
    EXPECT_EQ(box_->ToolCalls(kRsync),
              (Calls{{kRsync, "--port=874", "-ltsRcp",
                      "--password-file=/usr/orva/orvaha/etc/confsync/rsync.pw", kScript,
                      "root@127.0.0.2::orvaha_root"}}));
    // The name came from "echo peer-node", yet it arrives without the newline: the name is
    // trimmed, while the address, per the next test, is not.
    EXPECT_EQ(box_->ToolCalls(kSender), (Calls{{kSender, "--node=peer-node", "--mesg=UPDT_PRE"}}));
    // The edited script still parses and the new branch comes before "STRUCT  ".
    const std::string script = box_->ReadFile(kScript);
    const size_t branch = script.find("\"UPDT_PRE\")\nlog \"[UPDT_PRE]\"\n{\n");
    ASSERT_NE(branch, std::string::npos) << script;
    EXPECT_LT(branch, script.find("\"STRUCT  \")"));
    // The edit also adds a test for the two patch files to the script.
    EXPECT_NE(script.find("if ([ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ])"),
              std::string::npos);
    // sh -n only parses the script; it runs no branch.
    EXPECT_EQ(box_->Run({"/bin/sh", "-n", kScript}).exit_status, 0);
    // Row 3 kept the peer's disk information.
    EXPECT_EQ(box_->ReadFile("/var/lib/ha/info_hd.remote"), "peer disks\n");
}

TEST_F(HooksPeer, PackageClusterInstallsThePatchCheckHandler) {
    Start();
    box_->WriteFile(kPackageInfo, "package=\"RudeRidedezuroda\"\n");
    box_->SetTool(kPackageTool, "", 0, ControlTool("healthy", "echo peer-node", "echo 127.0.0.2"));
    box_->SetTool(kBuiltinTool, "", 0, ControlTool("healthy", "echo x", "echo x"));
    box_->SetTool(kRsync, "", 0);
    box_->SetTool(kSender, "", 0);
    RunResult r = Run();
    ASSERT_EQ(r.exit_status, 0) << r;
    // With the package cluster, the UPDT_PRE notification is not sent, and the rsync password file
    // comes from the package's own directory.
    EXPECT_TRUE(box_->ToolCalls(kBuiltinTool).empty());
    EXPECT_TRUE(box_->ToolCalls(kSender).empty());
    // The address is used as printed, its line end included.
    EXPECT_EQ(box_->ToolCalls(kRsync),
              (Calls{{kRsync, "--port=874", "-ltsRcp",
                      "--password-file=/var/packages/RudeRidedezuroda/etc/confsync/rsync.pw",
                      kScript, "root@127.0.0.2\n::orvaha_root"}}));
    const std::string script = box_->ReadFile(kScript);
    const size_t branch = script.find("\"P_CHKREQ\")\nlog \"[check patch_new]\"\n");
    ASSERT_NE(branch, std::string::npos) << script;
    // The new P_CHKREQ branch sits before the old one, so the case statement takes the new branch.
    EXPECT_LT(branch, script.find("\"P_CHKREQ\")\n\tlog old-check"));
    EXPECT_EQ(box_->Run({"/bin/sh", "-n", kScript}).exit_status, 0);
}

TEST_F(HooksPeer, PeerPreparationFailuresAndSkips) {
    struct Row {
        const char *name;
        std::string tool_script;
        int rsync_status;
        int exit_status;
        std::vector<std::string> messages;  // of the pre-update library
        bool edited;
        size_t rsync_calls;
    };
    // When a row fails hard, the runner logs this line after "failed to execute action: 0".
    const std::string fail = "upgrade flow is interruptted by hard type pre-hook, err=255";
    // The status must equal "healthy" exactly: "healthy-ish" and "Healthy" skip with exit 0. An
    // empty status, name or address is a hard failure before the script is edited. An rsync
    // failure happens after the edit, so that row leaves the script changed and makes one rsync
    // call. The sender is never called in any row.
    const Row rows[] = {
        {"status only begins with healthy",
         ControlTool("healthy-ish", "echo p", "echo i"),
         0,
         0,
         {"HA is not healthy(healthy-ish), skip run pre hook"},
         false,
         0},
        {"status in other letter case",
         ControlTool("Healthy", "echo p", "echo i"),
         0,
         0,
         {"HA is not healthy(Healthy), skip run pre hook"},
         false,
         0},
        {"no status",
         "case \"$1\" in --status) : ;; esac",
         0,
         255,
         {"Failed to get HA status"},
         false,
         0},
        {"blank remote name",
         ControlTool("healthy", "echo", "echo i"),
         0,
         255,
         {"Failed to get remote host name"},
         false,
         0},
        {"no remote address",
         ControlTool("healthy", "echo p", ":"),
         0,
         255,
         {"Failed to get remote drbd ip"},
         false,
         0},
        {"rsync fails",
         ControlTool("healthy", "echo p", "printf 127.0.0.2"),
         23,
         255,
         {"Failed to sync the updated handle ais file to remote"},
         true,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        box_->SetTool(kBuiltinTool, "", 0, row.tool_script);
        box_->SetTool(kRsync, "", row.rsync_status);
        box_->SetTool(kSender, "", 0);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.exit_status) << r;
        EXPECT_EQ(Messages(kPreLib), row.messages);
        std::vector<std::string> runner;
        if (row.exit_status != 0) runner = {"failed to execute action: 0", fail};
        EXPECT_EQ(Messages(kRunner), runner);
        // A row counts as edited when the file differs from kHandler byte for byte.
        EXPECT_EQ(box_->ReadFile(kScript) != kHandler, row.edited);
        EXPECT_EQ(box_->ToolCalls(kRsync).size(), row.rsync_calls);
        EXPECT_TRUE(box_->ToolCalls(kSender).empty());
    }
}

TEST_F(HooksPeer, SedFailureStillSendsTheScript) {
    Start();
    // Even with the script gone, the run succeeds, and rsync and the sender each run once.
    box_->Remove(kScript);  // sed exits non-zero; only a sed that cannot run counts
    box_->SetTool(kBuiltinTool, "", 0, ControlTool("healthy", "echo p", "printf 10.0.0.2"));
    box_->SetTool(kRsync, "", 0);
    box_->SetTool(kSender, "", 0);
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(box_->ToolCalls(kRsync).size(), 1u);
    EXPECT_EQ(box_->ToolCalls(kSender).size(), 1u);
}

// The peer answers a web-API request by writing the response file named by the request's
// process id (bytes 9 to 16 of the request).
std::string PeerAnswers(const std::string &json) {
    // $4 is the --mesg value, because the sender is called as "--node peer-node --mesg <request>".
    // The request begins with "API_REQ " (eight bytes), followed by an eight-character,
    // space-padded process id. For example, "    4242" becomes 4242, and the answer goes to
    // /tmp/ha/ha.webapi.return.4242. The JSON is single-quoted, so it must not contain a single
    // quote.
    return "pid=$(printf '%s' \"$4\" | cut -b 9-16 | tr -d ' ')\n"
           "printf '%s' '" +
           json + "' > /tmp/ha/ha.webapi.return.$pid";
}

TEST_F(HooksPeer, MitigationSettingIsSynchronisedToThePeer) {
    struct Row {
        const char *name;
        std::string local;   // the local web API's answer
        std::string remote;  // the peer's answer
        int exit_status;
        std::vector<std::string> messages;  // after "Retrieving KPTI setting"
        const char *sent;                   // the value requested of the peer, or null
    };
    const std::string on = R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";
    const std::string off =
        R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":true})";
    // A confirmation needs "success" to be the JSON value true; the number 1 counts as failure. A
    // string "true" in the local answer fails before anything is sent, so that row's sent value is
    // null.
    const Row rows[] = {
        {"enabled, peer confirms",
         on,
         R"({"success":true})",
         0,
         {"KPTI setting: enabled", "Setting remote KPTI",
          "Succeeded in synchronizing KPTI setting"},
         "true"},
        {"disabled, peer confirms",
         off,
         R"({"success":true})",
         0,
         {"KPTI setting: disabled", "Setting remote KPTI",
          "Succeeded in synchronizing KPTI setting"},
         "false"},
        {"peer answers false",
         on,
         R"({"success":false})",
         255,
         {"KPTI setting: enabled", "Setting remote KPTI", "WebAPI failure: <response>",
          "Failed to set remote KPTI"},
         "true"},
        {"peer answers the number 1",
         on,
         R"({"success":1})",
         255,
         {"KPTI setting: enabled", "Setting remote KPTI", "WebAPI failure: <response>",
          "Failed to set remote KPTI"},
         "true"},
        {"local setting is a string",
         R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})",
         R"({"success":true})",
         255,
         {"Failed to check KPTI resposne", "Failed to get local KPTI setting"},
         nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        // Build 25000 lets row 5 run. The "degraded" status makes the peer preparation skip with
        // exit 0, but the mitigation row still runs, and it needs the support flag written next.
        SetBuild("25000");
        box_->WriteFile("/etc.defaults/orvainfo.conf",
                        "support_spectre_meltdown_mitigation=\"yes\"\n");
        box_->SetTool(kBuiltinTool, "", 0, ControlTool("degraded", "echo peer-node", "echo i"));
        box_->SetTool(kWebApi, row.local, 0);
        box_->SetTool(kMitigationSender, "", 0, PeerAnswers(row.remote));
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.exit_status) << r;
        EXPECT_EQ(box_->ToolCalls(kWebApi),
                  (Calls{{kWebApi, "--exec", "api=ORVA.Core.Hardware.SpectreMeltdown", "method=get",
                          "version=1"}}));
        const Calls sent = box_->ToolCalls(kMitigationSender);
        std::string response = "<none>";
        if (row.sent == nullptr) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(sent[0].size(), 5u);
            EXPECT_EQ(sent[0][1], "--node");
            EXPECT_EQ(sent[0][2], "peer-node");
            EXPECT_EQ(sent[0][3], "--mesg");
            std::smatch m;
            const std::regex request(
                "API_REQ ( *[0-9]+)--exec api=ORVA.Core.Hardware.SpectreMeltdown method=set "
                "version=1 enable_spectre_meltdown_mitigation=" +
                std::string(row.sent));
            ASSERT_TRUE(std::regex_match(sent[0][4], m, request)) << sent[0][4];
            // The captured field keeps its leading spaces, so it is exactly eight characters.
            // std::stoi skips them, so "    4242" gives the path ending in ".4242".
            EXPECT_EQ(m[1].str().size(), 8u);
            response = "/tmp/ha/ha.webapi.return." + std::to_string(std::stoi(m[1].str()));
            EXPECT_TRUE(box_->Exists(response));  // left in place
        }
        std::vector<std::string> expected = {"HA is not healthy(degraded), skip run pre hook",
                                             "Start synchronizing KPTI setting",
                                             "Retrieving KPTI setting"};
        for (std::string m : row.messages) {
            // The placeholder is replaced by the real response path, which differs on each run.
            if (m == "WebAPI failure: <response>") m = "WebAPI failure: " + response;
            expected.push_back(m);
        }
        EXPECT_EQ(Messages(kPreLib), expected);
    }
}

TEST_F(HooksPeer, MitigationSkipsWithoutSupportOrPassiveServer) {
    Start();
    SetBuild("25000");
    box_->SetTool(kBuiltinTool, "", 0, ControlTool("degraded", "echo peer-node", "echo i"));
    // Without orvainfo.conf's support flag, "Do not support KPTI" is logged, the web API is never
    // called and the run succeeds.
    box_->SetTool(kWebApi, "{}", 0);
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kPreLib), (std::vector<std::string>{
                                     "HA is not healthy(degraded), skip run pre hook",
                                     "Start synchronizing KPTI setting", "Do not support KPTI"}));
    EXPECT_TRUE(box_->ToolCalls(kWebApi).empty());
}

TEST_F(HooksPeer, MitigationWithoutAnAnswerGivesUpAfterTheLastTest) {
    Start();
    SetBuild("25000");
    box_->WriteFile("/etc.defaults/orvainfo.conf", "support_spectre_meltdown_mitigation=\"yes\"\n");
    box_->SetTool(kBuiltinTool, "", 0, ControlTool("degraded", "echo peer-node", "echo i"));
    box_->SetTool(kWebApi, R"({"data":{"enable_spectre_meltdown_mitigation":true}})", 0);
    // The sender writes no answer file, so the program logs "No response" with the file's path and
    // then fails with 255.
    box_->SetTool(kMitigationSender, "", 0);
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 255) << r;
    auto m = Messages(kPreLib);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2].rfind("No response: /tmp/ha/ha.webapi.return.", 0), 0u)
        << m[m.size() - 2];
    EXPECT_EQ(m.back(), "Failed to set remote KPTI");
}

}  // namespace

namespace {

// The peer: a real rsync daemon on a loopback address of the sandbox's private network serves
// the module orvaha_root from /peer, and the message sender delivers a message by running the
// handler script that landed there with a message file, as the peer's cluster software would.
constexpr char kPeerRoot[] = "/peer";
constexpr char kPeerScript[] = "/peer/tmp/ha/handle_ais.sh";
// Starts the daemon in the background, keeping its pid in $peer. It then lists the modules up to
// 100 times, 0.05 s apart (about 5 s), until the daemon answers, so the updater never meets a port
// that is not yet open.
constexpr char kStartPeer[] =
    "/usr/bin/rsync --daemon --no-detach --config=/etc/peer-rsyncd.conf --address=127.0.0.2 "
    "--port=874 & peer=$!\n"
    "for i in $(seq 100); do /usr/bin/rsync --port=874 127.0.0.2:: >/dev/null 2>&1 && break; "
    "sleep 0.05; done\n";

// Derives from HooksPeer to reuse box_, Messages and the constants. StartPair repeats Start's
// files because it needs an appliance built with network enabled.
class HooksTwoNodes : public HooksPeer {
  protected:
    void StartPair() {
        sandbox::Options options;
        options.network = true;
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        box_->WriteFile("/tmp/.ha.running", "");
        box_->WriteFile("/tmp/ha_role_active", "");
        box_->WriteFile(kScript, kHandler, 0755);
        box_->Mkdir("/var/lib/ha");
        box_->WriteFile("/tmp/ha/info_hd.remote", "peer disks\n");
        box_->WriteFile("/etc.defaults/VERSION", "buildnumber=\"30000\"\n");
        box_->Mkdir(kPeerRoot);
        // A password chosen by this test for this daemon only.
        box_->WriteFile("/etc/peer-rsyncd.secrets", "root:peer-test-secret\n", 0600);
        // The module's path is /peer. Because the updater sends with -R, kScript arrives at
        // /peer/tmp/ha/handle_ais.sh, which is kPeerScript.
        box_->WriteFile("/etc/peer-rsyncd.conf",
                        "uid = root\ngid = root\nuse chroot = no\n[orvaha_root]\n"
                        "path = /peer\nread only = no\nauth users = root\n"
                        "secrets file = /etc/peer-rsyncd.secrets\n");
        // This file matches the daemon's secrets; WrongPasswordFailsTheTransfer overwrites it to
        // break authentication.
        box_->WriteFile("/usr/orva/orvaha/etc/confsync/rsync.pw", "peer-test-secret\n", 0600);
        box_->SetTool(kBuiltinTool, "", 0,
                      ControlTool("healthy", "echo peer-node", "printf 127.0.0.2"));
        // Delivers "--mesg=<text>" to the peer's handler as a message file.
        box_->SetTool(kSender, "", 0,
                      "printf '%s' \"${2#--mesg=}\" > /tmp/peer-message\n"
                      "/bin/sh /peer/tmp/ha/handle_ais.sh /tmp/peer-message");
    }
    RunResult RunWithPeer(const std::string &command) {
        // The command's status is saved in rc, and the daemon is killed and waited for before
        // exiting with rc, so no daemon outlives the run.
        return box_->Run(
            {"/bin/sh", "-c",
             std::string(kStartPeer) + command + "\nrc=$?\n" + "kill $peer; wait $peer\nexit $rc"},
            std::chrono::seconds(30), patch::kSandboxPatchDir);
    }
};

TEST_F(HooksTwoNodes, EditedHandlerLandsOnThePeerAndHandlesUpdatePrepare) {
    StartPair();
    RunResult r = RunWithPeer(std::string(kUpdater) + " -k pre");
    ASSERT_EQ(r.exit_status, 0) << r;
    EXPECT_EQ(Messages(kPreLib), std::vector<std::string>{});
    // The edited script arrived through the daemon at the same path under the module root.
    ASSERT_TRUE(box_->Exists(kPeerScript)) << r;
    EXPECT_EQ(box_->ReadFile(kPeerScript), box_->ReadFile(kScript));
    EXPECT_NE(box_->ReadFile(kPeerScript), kHandler);
    EXPECT_EQ(box_->Run({"/bin/sh", "-n", kPeerScript}).exit_status, 0);
    // The message reached the new branch on the peer.
    EXPECT_EQ(box_->ReadFile("/tmp/ha/handler.log"), "[UPDT_PRE]\n");
}

TEST_F(HooksTwoNodes, WrongPasswordFailsTheTransfer) {
    StartPair();
    box_->WriteFile("/usr/orva/orvaha/etc/confsync/rsync.pw", "not-the-secret\n", 0600);
    RunResult r = RunWithPeer(std::string(kUpdater) + " -k pre");
    EXPECT_EQ(r.exit_status, 255) << r;
    EXPECT_EQ(Messages(kPreLib),
              std::vector<std::string>{"Failed to sync the updated handle ais file to remote"});
    // With a wrong password, the script never reaches the peer and the UPDT_PRE message is not
    // sent.
    EXPECT_FALSE(box_->Exists(kPeerScript));
    EXPECT_TRUE(box_->ToolCalls(kSender).empty());
}

}  // namespace

namespace {

// The patch-check branch as the peer runs it: installed by the active node's -k pre, then run
// with a "P_CHKREQ" request through stand-ins of the web API, the upgrade tool and the sender.
TEST_F(HooksPeer, PatchCheckBranchAnswersWithTheResultDigit) {
    struct Row {
        const char *name;
        const char *product_version;
        const char *status;  // the web API's upgrade status
        int check_status;    // the upgrade tool's --check-pat exit status
        char digit;
        const char *size_seen;
    };
    // The answer digit is 0 when the upgrade is allowed and the patch check passes, 1 when not
    // allowed, 2 when the reason is no volume space, and 3 when --check-pat fails. A 1000-byte
    // patch is recorded as 500 except for product 6.2.2, which keeps 1000.
    const Row rows[] = {
        {"allowed and checked", "6.2.3", R"({"data":{"allow_upgrade":true}})", 0, '0', "500\n"},
        {"product 6.2.2 keeps the full size", "6.2.2", R"({"data":{"allow_upgrade":true}})", 0, '0',
         "1000\n"},
        {"not allowed", "6.2.3", R"({"data":{"allow_upgrade":false}})", 0, '1', "500\n"},
        {"no volume space", "6.2.3",
         R"({"data":{"allow_upgrade":false,"reason":"no enough volume space"}})", 0, '2', "500\n"},
        {"patch check fails", "6.2.3", R"({"data":{"allow_upgrade":true}})", 1, '3', "500\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        box_->WriteFile(kPackageInfo, "package=\"RudeRidedezuroda\"\n");
        box_->SetTool(kPackageTool, "", 0, ControlTool("healthy", "echo peer", "printf 10.0.0.2"));
        box_->SetTool(kRsync, "", 0);
        // This first run, on the active node, only installs the new P_CHKREQ branch. The rest of
        // the loop plays the peer.
        ASSERT_EQ(Run().exit_status, 0);

        box_->WriteFile("/volume1/upd@te.pat", std::string(1000, 'p'));
        // The request holds an eight-byte word, an eight-character, space-padded process id ("
        // 4242") and the patch path. The answer echoes the id as 4242.
        box_->WriteFile("/tmp/ha/request", "P_CHKREQ    4242/volume1/upd@te.pat");
        box_->SetTool("/usr/orva/bin/orvagetkeyvalue", std::string(row.product_version) + "\n", 0);
        box_->SetTool("/usr/bin/orvawebapi", row.status, 0,
                      "cp /tmp/server.pat.size /tmp/size.seen");
        box_->SetTool("/usr/orva/sbin/orvaupgrade", "", row.check_status);
        box_->SetTool("/usr/bin/orvaha_log", "", 0);
        // The answer is sent as a file named after "--mesg=-fIlE-:". This script strips that
        // prefix and keeps a copy of the file.
        box_->SetTool("/usr/bin/crm_node", "", 0, "cp \"${2#--mesg=-fIlE-:}\" /tmp/answer");
        RunResult r = box_->Run(
            {"/bin/sh", "-c",
             "/bin/sh /tmp/ha/handle_ais.sh /tmp/ha/request\n"
             "for i in $(seq 200); do [ -f /tmp/ha/request ] || break; sleep 0.05; done"});
        ASSERT_TRUE(box_->Exists("/tmp/answer")) << r;
        EXPECT_EQ(box_->ReadFile("/tmp/answer"), std::string("P_CHKRES\n4242\n") + row.digit);
        EXPECT_EQ(box_->ReadFile("/tmp/size.seen"), row.size_seen);
        EXPECT_EQ(box_->ToolCalls("/usr/bin/crm_node")[0][1], "--node=");  // REMOTE_HOST unset here
        // The patch file is kept only when the answer digit is 0.
        EXPECT_EQ(box_->Exists("/volume1/upd@te.pat"), row.digit == '0');
        EXPECT_FALSE(box_->Exists("/tmp/ha/request"));
    }
}

}  // namespace
