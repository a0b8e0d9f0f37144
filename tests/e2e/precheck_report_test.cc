// The upgrade precheck (-p) of the real program in the appliance sandbox: real volumes with real
// free space, real package markers, INFO files, strings file and iSCSI configuration, and
// stand-ins for the package tool. Each test asserts the exact bytes the user interface reads
// from "/tmp/customized_reason".
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

using sandbox::Appliance;
using sandbox::RunResult;

// Directory the program is copied into and run from; its VERSION file and its texts lie under it.
constexpr char kPatchDir[] = "/patch/upd@te";
constexpr char kUpdater[] = "/patch/upd@te/updater";
constexpr char kStrings[] = "/patch/upd@te/texts/enu/strings";
constexpr char kReason[] = "/tmp/customized_reason";
// Start makes this tool exit 1 with no output. The tests count its calls to see whether the
// program asked it anything.
constexpr char kPackageTool[] = "/usr/orva/bin/orvapkg";
// Opening tag that wraps each listed package in a reason; each item is closed by "</li>".
constexpr char kItem[] = "<li style=\"list-style-position: inside;\">";

// The user interface's texts, each distinct so that a reason shows which keys it used.
const std::map<std::string, std::string> kTexts = {
    {"vmm_incompatible_upgrade_suggest", "VMM-HARD"},
    {"not_enough_version", "Please update to %s first (100%% needed)."},
    {"full_volume_desc", "VOLUME-FULL"},
    {"ldap_with_oha_desc", "LDAP-HA"},
    {"not_supported_pkg_for_oha", "Remove %s before the update."},
    {"block_new_kor_dr_desc", "DR-BLOCK"},
    {"incompatible_desc", "INCOMPATIBLE:"},
    {"never_support_desc", "NEVER:"},
    {"update_to_scrivo3", "SCRIVO3"},
    {"update_to_scrivo3_and_replace_cloud", "SCRIVO3-CLOUD"},
    {"vmm_will_enter_incompatible_after_update_desc", "VMM-SOFT"},
    {"must_read_description_short", "Read this first."},
};

// Same bytes as Soft(""): the leading note and can_continue=yes are written even when the reason
// is empty.
constexpr char kNothingFound[] = "leading_note=Read this first.\ncan_continue=yes\nreason=\n";

// A finding the user may continue past: it carries the leading note, taken from the
// must_read_description_short text.
std::string Soft(const std::string &reason) {
    return "leading_note=Read this first.\ncan_continue=yes\nreason=" + reason + "\n";
}

// A refusing finding: no leading note, can_continue=no.
std::string Hard(const std::string &reason) { return "can_continue=no\nreason=" + reason + "\n"; }

// Installed version that SetSystem writes. With the default 6.2-25556, Start's set-up produces no
// finding.
struct System {
    int major = 6;
    int minor = 2;
    int build = 25556;
};

// Each test or table row builds its appliance through Start and then adds only what its finding
// needs, so every other check stays quiet.
class Precheck : public ::testing::Test {
  protected:
    // An installed system with nothing to report: a recent build, one roomy volume, no
    // cluster, no packages.
    void Start(unsigned volume_mib = 200, System system = {}) {
        // Volume sizes are given in MiB.
        sandbox::Options options;
        options.volumes["/volume1"] = volume_mib;
        // A new appliance replaces any earlier one, so a row that calls Start again loses all
        // files of the row before it.
        box_ = std::make_unique<Appliance>(std::move(options));
        box_->CopyIn(Appliance::UpdaterPath(), kUpdater);
        // Patch VERSION for 7.0-30000. The size checks read extractsize and packageextractsize;
        // some tests rewrite packageextractsize in place or drop fields.
        box_->WriteFile(std::string(kPatchDir) + "/VERSION",
                        "unique=\"orvastation_x86_64\"\nmajorversion=\"7\"\nminorversion=\"0\"\n"
                        "buildphase=\"0\"\nproductversion=\"7.0\"\nbuildnumber=\"30000\"\n"
                        "extractsize=\"10240\"\npackageextractsize=\"1024\"\n"
                        "indexdbextractsize=\"0\"\norvahdpackimgextractsize=\"0\"\n");
        WriteStrings(kTexts);
        box_->WriteFile("/etc.defaults/orvainfo.conf",
                        "unique=\"orvastation_x86_64\"\nos_name=\"KOR\"\n");
        box_->WriteFile("/etc/orvainfo.conf", "unique=\"orvastation_x86_64\"\n");
        SetSystem(system);
        // Declares /volume1 as an internal volume, which the package-size check counts as "[1]
        // internal volume".
        box_->WriteFile("/run/orvastorage/volumetab",
                        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n");
        box_->SetTool(kPackageTool, "", 1);
    }
    // Rewrites only the installed VERSION, so a loop may call it between runs on the same
    // appliance. For example, {6, 2, 7320} yields majorversion "6", minorversion "2",
    // productversion "6.2" and buildnumber "7320".
    void SetSystem(const System &s) {
        box_->WriteFile("/etc.defaults/VERSION",
                        "majorversion=\"" + std::to_string(s.major) + "\"\nminorversion=\"" +
                            std::to_string(s.minor) + "\"\nbuildphase=\"0\"\nproductversion=\"" +
                            std::to_string(s.major) + "." + std::to_string(s.minor) +
                            "\"\nbuildnumber=\"" + std::to_string(s.build) + "\"\n");
    }
    // One "[common]" section with one key="text" line per entry, in the map's key order.
    void WriteStrings(const std::map<std::string, std::string> &texts) {
        std::string content = "[common]\n";
        for (const auto &[key, text] : texts) content += key + "=\"" + text + "\"\n";
        box_->WriteFile(kStrings, content);
    }
    // The high-availability cluster runs; this node is active or passive.
    void HaRunning(bool active) {
        // The running marker alone means a passive node; the role file makes it active.
        box_->WriteFile("/tmp/.ha.running", "");
        if (active) box_->WriteFile("/tmp/ha_role_active", "");
    }
    void EnablePackage(const std::string &id) {
        // The "enabled" marker is what separates an enabled package from one that only has a
        // directory under /var/packages.
        box_->WriteFile("/var/packages/" + id + "/enabled", "");
    }
    RunResult Run() {
        // The program runs with -p and a 30-second limit.
        RunResult r = box_->Run({kUpdater, "-p"}, std::chrono::seconds(30));
        // A timeout is a non-fatal failure, so the result is still returned and checked.
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    std::string Reason() const {
        return box_->Exists(kReason) ? box_->ReadFile(kReason) : "<none>";
    }
    // Messages of the program at priority 3, with the leading "file:line " taken off.
    std::vector<std::string> Errors() const {
        std::vector<std::string> texts;
        for (const auto &e : box_->Syslog()) {
            if (e.priority != LOG_ERR) continue;
            std::string text = e.text;
            // Only a message that starts with "updater/" and has a space loses its prefix. For
            // example, "updater/x.c:12 Version not enough" becomes "Version not enough"; any other
            // message is kept whole.
            const size_t space = text.find(' ');
            if (text.rfind("updater/", 0) == 0 && space != std::string::npos) {
                text = text.substr(space + 1);
            }
            texts.push_back(text);
        }
        return texts;
    }
    // Compares whole messages, not substrings.
    bool Logged(const std::string &text) const {
        auto errors = Errors();
        return std::find(errors.begin(), errors.end(), text) != errors.end();
    }
    // Appended to failed expectations so the program's errors show with them.
    std::string AllErrors() const {
        std::string all;
        for (const std::string &e : Errors()) all += e + "\n";
        return all;
    }

    // Replaced by each Start.
    std::unique_ptr<Appliance> box_;
};

TEST_F(Precheck, NothingFoundWritesAnEmptyReasonAndExits0) {
    Start();
    // A stale refusing file proves that the run overwrites it.
    box_->WriteFile(kReason, "can_continue=no\nreason=stale\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err << AllErrors();
    EXPECT_EQ(Reason(), kNothingFound);
    // This message belongs to runs with findings; see EnabledPackagesAreListedUnderTheirHeadings.
    EXPECT_FALSE(Logged("Inform user or block update flow"));
    // Without a cluster the package tool is never asked.
    EXPECT_TRUE(box_->ToolCalls(kPackageTool).empty());
}

TEST_F(Precheck, PassiveNodeLeavesTheReasonFileAsItWas) {
    Start();
    HaRunning(false);
    // Even a refusing finding on this node is not looked at.
    EnablePackage("PrismBox");
    // The expected result is this exact content, untouched.
    box_->WriteFile(kReason, "can_continue=no\nreason=from before\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err << AllErrors();
    EXPECT_EQ(Reason(), "can_continue=no\nreason=from before\n");
    EXPECT_TRUE(box_->ToolCalls(kPackageTool).empty());
}

TEST_F(Precheck, InstalledVersionTooOldNamesTheVersionToInstallFirst) {
    struct Row {
        System system;
        int status;
        std::string file;
    };
    // Each installed version is told the next version it must step to. 6.2-7320 is below 6.0-7321,
    // which asks for 6.0-7321. 5.2-5564 asks for 5.2-5565, and reaching 5.2-5565 then asks for
    // 6.0-7321. 4.3 asks for 5.0, 4.2 for 4.3, and 2.0 for 2.1. A refusal exits 62.
    const Row rows[] = {
        {{6, 2, 7320}, 62, Hard("Please update to KOR 6.0-7321 first (100% needed).")},
        {{6, 2, 7321}, 0, kNothingFound},
        {{5, 2, 5564}, 62, Hard("Please update to KOR 5.2-5565 first (100% needed).")},
        {{5, 2, 5565}, 62, Hard("Please update to KOR 6.0-7321 first (100% needed).")},
        {{4, 3, 3000}, 62, Hard("Please update to KOR 5.0 first (100% needed).")},
        {{4, 2, 3000}, 62, Hard("Please update to KOR 4.3 first (100% needed).")},
        {{2, 0, 1000}, 62, Hard("Please update to KOR 2.1 first (100% needed).")},
    };
    // One appliance serves all rows: only the installed version changes, and each run rewrites the
    // reason file.
    Start();
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.system.major) + "." + std::to_string(row.system.minor) +
                     "-" + std::to_string(row.system.build));
        SetSystem(row.system);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
    }
    // For the 6.2 rows the installed version is logged as 602.
    EXPECT_TRUE(Logged("orgKORVersion=602"));
    EXPECT_TRUE(Logged("Version not enough"));
}

TEST_F(Precheck, StringsTextIsAFormatOnlyWithStringConversions) {
    // The strings file is the user interface's: "%s", a translation's "%1$s" and "%%" are
    // understood, a text with any other conversion must not reach printf and is shown as it is
    // followed by the value.
    struct Row {
        std::string text;
        std::string reason;
    };
    // "%s", "%1$s" and "%%" are expanded. Any other conversion, a width such as %99999999s, or
    // %2$s (there is only one value) leaves the text as it is, followed by a space and the value.
    // A text with no conversion gets no value appended ("Old system.").
    const Row rows[] = {
        {"Old: %s %n %x %p %s", "Old: %s %n %x %p %s KOR 6.0-7321"},
        {"Old: %d", "Old: %d KOR 6.0-7321"},
        {"Old: %99999999s", "Old: %99999999s KOR 6.0-7321"},
        {"Old: %2$s", "Old: %2$s KOR 6.0-7321"},
        {"Old system.", "Old system."},
        {"Please update first (100%% required)", "Please update first (100% required)"},
        {"%s is too old", "KOR 6.0-7321 is too old"},
        {"Zuerst %1$s installieren (%1$s).", "Zuerst KOR 6.0-7321 installieren (KOR 6.0-7321)."},
    };
    // 6.2-7320 guarantees that the version refusal is the only finding in every row.
    Start(200, {6, 2, 7320});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        // A copy of all texts with only the version text changed.
        auto texts = kTexts;
        texts["not_enough_version"] = row.text;
        WriteStrings(texts);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
        // The program must end normally and not be killed by a signal.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(Reason(), Hard(row.reason));
    }
}

TEST_F(Precheck, IscsiLunOnAVolumeWithAtMost100MiBFreeBlocksTheUpdate) {
    struct Row {
        unsigned volume_mib;
        std::string conf;  // where the LUN configuration lies
        int status;
        std::string file;
    };
    // Both LUN configuration paths count. A LUN on the 90 MiB volume refuses; on the 200 MiB
    // volume it passes.
    const Row rows[] = {
        {90, "/volume1/@iSCSITrg/iscsi_lun.conf", 62, Hard("VOLUME-FULL<br>[/volume1]")},
        {90, "/volume1/@iSCSI/LUN/iscsi_lun.conf", 62, Hard("VOLUME-FULL<br>[/volume1]")},
        {200, "/volume1/@iSCSITrg/iscsi_lun.conf", 0, kNothingFound},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.volume_mib) + " MiB, " + row.conf);
        // Start runs per row because the volume size differs.
        Start(row.volume_mib);
        // One section means one LUN.
        box_->WriteFile(row.conf, "[lun-1]\nlun_name=\"LUN-1\"\n");
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
        // The message is logged exactly when the row refuses.
        EXPECT_EQ(Logged("Failed to pass free volume space hard check for iSCSI LUN updater."),
                  row.status != 0);
    }
}

TEST_F(Precheck, IscsiConfigurationWithoutSectionsDoesNotBlock) {
    Start(90);
    // A comment line with no section means no LUN, so even the 90 MiB volume is not checked.
    box_->WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", "; no LUN yet\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err << AllErrors();
    EXPECT_EQ(Reason(), kNothingFound);
}

TEST_F(Precheck, PackageUnsupportedUnderHighAvailabilityIsAskedOnlyWhileTheClusterRuns) {
    struct Row {
        bool ha;
        int tool_status;
        int status;
        std::string file;
        size_t calls;
    };
    // On a running cluster the tool is asked "version VastStore". Exit 0 refuses and names the
    // package; exit 1 reports nothing. Without a cluster the tool is not asked at all.
    const Row rows[] = {
        {true, 0, 62, Hard("Remove VastStore before the update."), 1},
        {true, 1, 0, kNothingFound, 1},
        {false, 0, 0, kNothingFound, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.ha ? "cluster" : "single") + ", tool " +
                     std::to_string(row.tool_status));
        Start();
        if (row.ha) HaRunning(true);
        // Replaces Start's default exit status of 1 for this row.
        box_->SetTool(kPackageTool, "", row.tool_status);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
        auto calls = box_->ToolCalls(kPackageTool);
        // Fatal, so calls[0] is read only when the call count is right.
        ASSERT_EQ(calls.size(), row.calls);
        if (row.calls > 0) {
            EXPECT_EQ(calls[0], (std::vector<std::string>{kPackageTool, "version", "VastStore"}));
        }
    }
}

TEST_F(Precheck, DirectoryServerUnderHighAvailabilityBlocksOnOldBuilds) {
    struct Row {
        bool ha;
        int build;
        std::string auto_start;
        std::string extra;  // further members of the service's base file
        int status;
        std::string file;
    };
    // A refusal needs all of these: a running cluster, a build of 15016 or lower, auto_start
    // "yes", and a valid base file. An empty required_resource object is valid; null is not.
    const Row rows[] = {
        {true, 15016, "yes", "", 62, Hard("LDAP-HA<br>")},
        {true, 15017, "yes", "", 0, kNothingFound},
        {true, 15016, "no", "", 0, kNothingFound},
        {false, 15016, "yes", "", 0, kNothingFound},
        // A base file whose required_resource is null is invalid: the service is not enabled.
        {true, 15016, "yes", ", \"required_resource\": null", 0, kNothingFound},
        {true, 15016, "yes", ", \"required_resource\": {}", 62, Hard("LDAP-HA<br>")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.ha ? "cluster" : "single") + ", build " +
                     std::to_string(row.build) + ", auto_start " + row.auto_start + row.extra);
        Start(200, {6, 2, row.build});
        if (row.ha) HaRunning(true);
        // For example, the null row writes {"auto_start": "yes", "init_job_map": {"upstart":
        // ["ldap-server"]}, "required_resource": null}.
        box_->WriteFile("/usr/orva/etc/orvaservice.d/ldap-server.cfg",
                        "{\"auto_start\": \"" + row.auto_start +
                            "\", \"init_job_map\": {\"upstart\": [\"ldap-server\"]}" + row.extra +
                            "}\n");
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
    }
}

TEST_F(Precheck, VirtualizationClusterHardAndSoftChecks) {
    // An installed build below the cluster's compatibility floor, three members; the cluster
    // tool answers by its option.
    struct Row {
        int vm_stop_answer;
        int status;
        std::string file;
    };
    // Any nonzero answer refuses and is logged with its number. Answer 0 gives the soft finding,
    // which still exits 62.
    const Row rows[] = {
        {2, 62, Hard("VMM-HARD")},  // guests still running
        {1, 62, Hard("VMM-HARD")},  // cluster not healthy
        {0, 62, Soft("VMM-SOFT<br>")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("vm stop answer " + std::to_string(row.vm_stop_answer));
        Start(200, {6, 2, 20000});
        // Turns on the virtualization cluster checks.
        box_->WriteFile("/usr/orva/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
        // Shell case on the first argument: --cluster-size exits 3 and --is-all-vm-stop-in-cluster
        // exits the row's answer.
        box_->SetTool("/var/packages/Virtualization/target/bin/orvaccctool", "", 0,
                      "case \"$1\" in --cluster-size) exit 3;; --is-all-vm-stop-in-cluster) "
                      "exit " +
                          std::to_string(row.vm_stop_answer) + ";; esac");
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
        EXPECT_EQ(Logged("vmm related check fail " + std::to_string(row.vm_stop_answer) + "."),
                  row.vm_stop_answer != 0);
    }
}

TEST_F(Precheck, DisasterRecoverySystemBlocksUnlessSkipped) {
    Start();
    // Replaces Start's file, which drops its unique line.
    box_->WriteFile("/etc/orvainfo.conf", "runsystemdr=\"yes\"\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
    EXPECT_EQ(Reason(), Hard("DR-BLOCK<br>"));
    EXPECT_TRUE(Logged("Failed to upgrade due to some reason in KVDR."));

    // The second run uses the same appliance; only the skip marker is added.
    box_->WriteFile("/tmp/.skip_dr_upgrade_check", "");
    r = Run();
    EXPECT_EQ(r.exit_status, 0) << r.err << AllErrors();
    EXPECT_EQ(Reason(), kNothingFound);
}

TEST_F(Precheck, EnabledPackagesAreListedUnderTheirHeadings) {
    struct Row {
        std::vector<std::string> enabled;
        std::string reason;
    };
    const std::string li = kItem;
    // PrismBox and yStratus fall under the incompatible heading, and Belfry, WardenGate and
    // EpochArchive under the never heading. Each heading is followed by its items and one "<br>",
    // and the incompatible list comes first. Items appear by display name ("Epoch Archive"), not
    // in the order enabled.
    const Row rows[] = {
        {{"PrismBox", "Belfry"},
         "INCOMPATIBLE:" + li + "PrismBox</li><br>NEVER:" + li + "Belfry</li><br>"},
        {{"yStratus", "PrismBox"},
         "INCOMPATIBLE:" + li + "PrismBox</li>" + li + "yStratus</li><br>"},
        {{"WardenGate", "EpochArchive"},
         "NEVER:" + li + "Epoch Archive</li>" + li + "Warden Gate</li><br>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        Start();
        for (const std::string &id : row.enabled) EnablePackage(id);
        // A package that is installed but not enabled is not listed.
        box_->Mkdir("/var/packages/TrafficLoom");
        RunResult r = Run();
        // Soft findings still exit 62.
        EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
        EXPECT_EQ(Reason(), Soft(row.reason));
        EXPECT_TRUE(Logged("Inform user or block update flow"));
    }
}

TEST_F(Precheck, OldDocumentSuiteMustBeUpdatedFirst) {
    struct Row {
        std::string version;
        bool sync_package;
        int status;
        std::string file;
    };
    // Versions 1.0 and 2.4.1-0553 report; 0.9 and 3.0.0-1000 do not. An installed FileSyncHub
    // switches the report to the cloud text.
    const Row rows[] = {
        {"2.4.1-0553", false, 62, Soft("SCRIVO3<br>")},
        {"2.4.1-0553", true, 62, Soft("SCRIVO3-CLOUD<br>")},
        {"1.0", false, 62, Soft("SCRIVO3<br>")},
        {"3.0.0-1000", false, 0, kNothingFound},
        {"0.9", false, 0, kNothingFound},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version + (row.sync_package ? " with sync" : ""));
        Start();
        box_->WriteFile("/var/packages/Tabulon/INFO", "version=\"" + row.version + "\"\n");
        // Only the presence of the INFO file is set up here.
        if (row.sync_package) box_->WriteFile("/var/packages/FileSyncHub/INFO", "version=\"1\"\n");
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, row.status) << r.err << AllErrors();
        EXPECT_EQ(Reason(), row.file);
    }
}

TEST_F(Precheck, DataVolumeTooSmallForTwiceThePackagesIsReported) {
    // 2 x 150000 KB need more than the 200 MiB volume has; all findings are joined in order.
    Start();
    std::string version = box_->ReadFile(std::string(kPatchDir) + "/VERSION");
    // 25 is the length of packageextractsize="1024", the field Start wrote.
    version.replace(version.find("packageextractsize=\"1024\""), 25,
                    "packageextractsize=\"150000\"");
    box_->WriteFile(std::string(kPatchDir) + "/VERSION", version);
    // Belfry and Tabulon 2.0 add findings before and after the volume finding, which shows the
    // order in which findings are joined.
    EnablePackage("Belfry");
    box_->WriteFile("/var/packages/Tabulon/INFO", "version=\"2.0\"\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
    EXPECT_EQ(Reason(),
              Soft("NEVER:" + std::string(kItem) + "Belfry</li><br>VOLUME-FULL<br>SCRIVO3<br>"));
    // The one volume from Start's volumetab is counted as internal.
    EXPECT_TRUE(
        Logged("[CheckPackageSizeFullVolume] Find [1] internal volume, external volume "
               "count= [0]"));
    EXPECT_TRUE(Logged("CheckPackageSizeFullVolume, err=-1"));
}

TEST_F(Precheck, AbsurdPackageSizeNeedsMoreThanAnyVolumeHas) {
    // Twice these sizes does not fit in 64 bits: the need is held at the largest size instead
    // of wrapping around to a small or negative one that any volume would satisfy.
    for (const char *size :
         {"4611686018427387904", "9223372036854775807", "99999999999999999999"}) {
        SCOPED_TRACE(size);
        Start();
        std::string version = box_->ReadFile(std::string(kPatchDir) + "/VERSION");
        version.replace(version.find("packageextractsize=\"1024\""), 25,
                        std::string("packageextractsize=\"") + size + "\"");
        box_->WriteFile(std::string(kPatchDir) + "/VERSION", version);
        RunResult r = Run();
        EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
        EXPECT_EQ(Reason(), Soft("VOLUME-FULL<br>"));
        EXPECT_TRUE(Logged("CheckPackageSizeFullVolume, err=-1")) << AllErrors();
    }
}

TEST_F(Precheck, PatchVersionWithoutExtractSizeEndsTheSoftChecks) {
    Start();
    // Drops extractsize, productversion and the other size fields.
    box_->WriteFile(std::string(kPatchDir) + "/VERSION",
                    "unique=\"orvastation_x86_64\"\nmajorversion=\"7\"\nminorversion=\"0\"\n"
                    "buildphase=\"0\"\nbuildnumber=\"30000\"\npackageextractsize=\"1024\"\n");
    // The run leaves no reason file at all, not even this stale one.
    box_->WriteFile(kReason, "can_continue=yes\nreason=stale\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
    EXPECT_EQ(Reason(), "<none>");
    EXPECT_TRUE(Logged("Failed to get patch info, errorNum = 7")) << AllErrors();
    EXPECT_TRUE(Logged("soft check failed"));
}

TEST_F(Precheck, MissingStringsFileEndsThePrecheck) {
    Start();
    // The reason file is gone after this run as well.
    box_->Remove(kStrings);
    box_->WriteFile(kReason, "can_continue=yes\nreason=stale\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_status, 62) << r.err << AllErrors();
    EXPECT_EQ(Reason(), "<none>");
    bool logged = false;
    for (const std::string &e : Errors()) {
        // Only the prefix up to "[0x" is compared.
        logged |= e.rfind("Failed to get strings! /patch/upd@te/texts/enu/strings[0x", 0) == 0;
    }
    EXPECT_TRUE(logged) << AllErrors();
}

}  // namespace
