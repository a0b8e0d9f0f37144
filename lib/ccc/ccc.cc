// Virtualization cluster coordination: the compatibility floor, the precheck questions, the
// upgrade preparation and its rollback, all answered by the package's files and tools.
#include "lib/ccc/ccc.h"

#include <stdint.h>
#include <stdlib.h>

#include <optional>

#include "lib/ccc/ccc_internal.h"
#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/storage/sysinfo.h"

namespace {

// Read only inside a PrivilegedSection, by CCCIsRunning for the "runccc" key and, for the marker
// below, by CCCIsIncompatibleUpgrading.
constexpr char kInfoConf[] = "/usr/orva/etc/ccc/cccinfo.conf";
constexpr char kIncompatibleMarker[] = "/usr/orva/etc/ccc/incompatible.upgrading";
// Both files in /tmp are checked without raising ids. The override replaces the floor only when
// both of its keys can be read.
constexpr char kOverrideFile[] = "/tmp/ccc.compatibility.record.overwrite.qc";
constexpr char kForceMarker[] = "/tmp/.ccc.force.incompatible.upgrade";
constexpr char kGuestTool[] = "/var/packages/Virtualization/target/bin/orvacccguest";
constexpr char kClusterTool[] = "/var/packages/Virtualization/target/bin/orvaccctool";
// CCCUpgradePrepare tries these in order: the system program, then the package's program, then the
// cluster tool's own preparation option.
constexpr char kPrepareSystem[] = "/usr/orva/bin/orvacccupgradeprepare";
constexpr char kPreparePackage[] = "/var/packages/Virtualization/target/bin/orvacccupgradeprepare";

// The cluster's compatibility floor when no override says otherwise.
constexpr int32_t kFloorVernum = 23527;
// Used together with kFloorVernum. With no override, a build below 23527 is incompatible, and any
// build of 23527 or more passes, because no smallfix number is below 0.
constexpr int32_t kFloorCritnum = 0;

// Answers of the cluster tool.
constexpr int kSizeFailed = 0;
// Exit statuses of --cluster-size. Any value other than 0, 1 or 255 is taken as the member count.
constexpr int kSizeAlone = 1;
constexpr int kOldPackage = 255;
// Exit statuses of --is-all-vm-stop-in-cluster. kOldPackage (255) means an old package here as
// well.
constexpr int kAllStopped = 0;
constexpr int kNotHealthy = 1;
constexpr int kStillRunning = 2;

// Results of CCCCompatibilityCheck, in the order the header gives them.
constexpr int kCompatible = 0;
constexpr int kUnreadable = 1;
constexpr int kIncompatible = 2;

// strtol stops at the first non-digit. Text with no number gives 0, so a smallfix that could not
// be read compares as 0.
int32_t Number(const char *text) { return (int32_t)strtol(text, nullptr, 10); }

// The test tooling can force the incompatible path whatever the numbers say.
bool ForceIncompatible() { return OLIBCFileExist(kForceMarker) == 1; }

}  // namespace

// The section raises the effective ids only for this one read and restores them when it is
// destroyed at return. Any result of the key check other than exactly 1 reads as not running.
extern "C" int CCCIsRunning(void) {
    orva_ccc::PrivilegedSection section;
    return OLIBCFileCheckKeyValue(kInfoConf, "runccc", "yes", 0) == 1 ? 1 : 0;
}

// Only the marker's existence counts; its content is never read.
extern "C" int CCCIsIncompatibleUpgrading(void) {
    orva_ccc::PrivilegedSection section;
    return OLIBCFileExist(kIncompatibleMarker) == 1 ? 1 : 0;
}

extern "C" int CCCCompatibilityCheck(void) {
    char build[64] = "";
    // A result of 0 or less, which the tests show for a missing file and for a missing key, ends
    // the check as unreadable before anything is compared.
    if (OLIBCFileGetKeyValue(ORVA_VERSION_FILE, "buildnumber", build, sizeof(build), 0) <= 0) {
        ORVA_LOG_ERR("Get buildnumber fail" OERR_FMT, OERR_ARGS);
        return kUnreadable;
    }
    char smallfix[16] = "";
    // Unlike buildnumber, only a negative result is an error here. A missing smallfixnumber key is
    // not logged, and the empty text then reads as 0.
    if (OLIBCFileGetKeyValue(ORVA_VERSION_FILE, "smallfixnumber", smallfix, sizeof smallfix, 0) <
        0) {
        ORVA_LOG_ERR("Get smallfixnumber fail" OERR_FMT, OERR_ARGS);
        // After a failed read the buffer is emptied, so the comparison below uses 0.
        smallfix[0] = '\0';
    }
    int32_t vernum = kFloorVernum;
    int32_t critnum = kFloorCritnum;
    // The override is used only when both keys read. With vernum_compatible alone, the floor
    // 23527:0 stays in force.
    if (OLIBCFileExist(kOverrideFile) == 1) {
        char over_ver[64] = "";
        char over_crit[16] = "";
        if (OLIBCFileGetKeyValue(kOverrideFile, "vernum_compatible", over_ver, sizeof(over_ver),
                                 0) > 0 &&
            OLIBCFileGetKeyValue(kOverrideFile, "critnum_compatible", over_crit, sizeof(over_crit),
                                 0) > 0) {
            vernum = Number(over_ver);
            critnum = Number(over_crit);
            ORVA_LOG_ERR("use compatibility.record.overwrite.qc %d:%d", vernum, critnum);
        }
    }
    const int32_t installed_build = Number(build);
    const int32_t installed_smallfix = Number(smallfix);
    // Worked example: build 23526 is below 23527 and gives 2, while build 23527 with smallfix 0
    // gives 0. Under the override 24000:5, build 24000 with smallfix 4 gives 2, and with smallfix
    // 5 gives 0.
    if (installed_build < vernum) {
        return kIncompatible;
    }
    if (installed_build == vernum && installed_smallfix < critnum) {
        return kIncompatible;
    }
    return kCompatible;
}

namespace {

// How both prechecks ("hard" or "soft") start: a cluster already under an incompatible upgrade
// and a compatible new version pass (0), a compatibility that cannot be found fails (-1). No
// value when the new version is incompatible and the caller goes on to ask the cluster.
std::optional<int> PrecheckStart(const char *kind) {
    ORVA_LOG_ERR("CCC host upgrade pre-%schecking...", kind);
    // The incompatible-upgrade marker is checked before everything else, the force marker
    // included.
    if (CCCIsIncompatibleUpgrading() == 1) {
        ORVA_LOG_ERR("Cluster is already under incompatible upgrading during pre-%scheck", kind);
        return 0;
    }
    // With the force marker, compatibility is never computed. An unreadable VERSION therefore
    // cannot fail the precheck, and the caller goes on to ask the cluster.
    if (!ForceIncompatible()) {
        int compatibility = CCCCompatibilityCheck();
        if (compatibility == kCompatible) {
            return 0;
        }
        if (compatibility != kIncompatible) {
            ORVA_LOG_ERR("Failed to check compatible version [%d]", compatibility);
            return -1;
        }
    }
    return std::nullopt;
}

}  // namespace

// When the tool exists, a lone host or an old package passes at once and a failed size query
// fails. Any member count goes on to ask whether all machines are stopped.
extern "C" int CCCPrecheckHard(void) {
    if (std::optional<int> done = PrecheckStart("hard")) return *done;
    ORVA_LOG_ERR("New version KOR is INCOMPATIBLE");
    if (OLIBCFileExist(kClusterTool) == 1) {
        int size = OLIBCExec(kClusterTool, "--cluster-size", nullptr);
        if (size == kSizeAlone) {
            return 0;
        }
        if (size == kOldPackage) {
            ORVA_LOG_ERR("Old package version, skip check cluster size");
            return 0;
        }
        if (size == kSizeFailed) {
            ORVA_LOG_ERR("Failed to check cluster size");
            return -1;
        }
        ORVA_LOG_ERR("Cluster has %d member, need to check all vm stop", size);
    }
    // Reached after a member count, or when the tool was absent from the start; in the second case
    // the result is -1.
    if (OLIBCFileExist(kClusterTool) != 1) {
        return -1;
    }
    // The tests show that a tool killed by a signal comes back as -1 and lands in the default
    // branch.
    int stopped = OLIBCExec(kClusterTool, "--is-all-vm-stop-in-cluster", nullptr);
    switch (stopped) {
        case kAllStopped:
            return 0;
        case kNotHealthy:
            ORVA_LOG_ERR("Cluster is not health during precheck");
            return 1;
        case kStillRunning:
            ORVA_LOG_ERR("Some vm are still running during precheck");
            return 2;
        case kOldPackage:
            ORVA_LOG_ERR("Old package version, skip check all vm stop");
            return 0;
        default:
            ORVA_LOG_ERR("Unknown error %d during precheck vm stop", stopped);
            return -1;
    }
}

// Unlike the hard check, an old package (255) is an error (-1), and a failed size query gives 1,
// the same as a real cluster. Only a lone host passes.
extern "C" int CCCPrecheckSoft(void) {
    if (std::optional<int> done = PrecheckStart("soft")) return *done;
    if (OLIBCFileExist(kClusterTool) != 1) {
        return -1;
    }
    int size = OLIBCExec(kClusterTool, "--cluster-size", nullptr);
    if (size == kSizeAlone) {
        return 0;
    }
    if (size == kOldPackage) {
        ORVA_LOG_ERR("Old package version, skip softcheck cluster size");
        return -1;
    }
    if (size == kSizeFailed) {
        ORVA_LOG_ERR("Failed to softcheck cluster size");
        return 1;
    }
    ORVA_LOG_ERR("Cluster has %d member, need to softcheck", size);
    return 1;
}

extern "C" void CCCShutdownGuests(void) {
    ORVA_LOG_ERR("Start to shutdown guests before upgrading");
    if (OLIBCFileExist(kGuestTool) != 1) {
        ORVA_LOG_ERR("Failed to exec %s, file not exist", kGuestTool);
        return;
    }
    // Only -1 from OLIBCExec counts as a failure. The tests show this for a tool killed by a
    // signal, while the tool's own exit status is not looked at.
    if (OLIBCExec(kGuestTool, "-S", nullptr) == -1) {
        ORVA_LOG_ERR("Failed to shutdown guests before upgrading");
    }
}

// Starts like PrecheckStart, with two differences: an upgrade already marked incompatible returns
// 1, and a compatible build shuts the guests down before returning 0.
extern "C" int CCCUpgradePrepare(void) {
    ORVA_LOG_ERR("CCC host upgrade preparing...");
    if (CCCIsIncompatibleUpgrading() == 1) {
        ORVA_LOG_ERR("Cluster is already under incompatible upgrading...");
        return 1;
    }
    if (!ForceIncompatible()) {
        int compatibility = CCCCompatibilityCheck();
        if (compatibility == kCompatible) {
            ORVA_LOG_ERR("New version KOR is compatible with current cluster");
            CCCShutdownGuests();
            return 0;
        }
        if (compatibility != kIncompatible) {
            ORVA_LOG_ERR("Failed to check compatible version");
            return -1;
        }
    }
    ORVA_LOG_ERR("New version KOR is INCOMPATIBLE");
    // An old package or a multi-member cluster both go on to the preparation. Without the tool the
    // size question is skipped, and the preparation programs are still tried.
    if (OLIBCFileExist(kClusterTool) == 1) {
        int size = OLIBCExec(kClusterTool, "--cluster-size", nullptr);
        if (size == kSizeAlone) {
            ORVA_LOG_ERR("New version KOR is incompatible but is in single host mode");
            CCCShutdownGuests();
            return 0;
        }
        if (size == kOldPackage) {
            ORVA_LOG_ERR("Old package version, skip check cluster size");
        } else if (size == kSizeFailed) {
            ORVA_LOG_ERR("Failed to check cluster size");
            return -1;
        } else {
            ORVA_LOG_ERR("Cluster has %d member, need to do upgrade prepare", size);
        }
    }
    // The first program that exists is run. The two preparation programs get no arguments.
    int result = -1;
    if (OLIBCFileExist(kPrepareSystem) == 1) {
        result = OLIBCExec(kPrepareSystem, nullptr);
    } else if (OLIBCFileExist(kPreparePackage) == 1) {
        result = OLIBCExec(kPreparePackage, nullptr);
    } else if (OLIBCFileExist(kClusterTool) == 1) {
        result = OLIBCExec(kClusterTool, "--kor-upgrade-prepare", nullptr);
    } else {
        ORVA_LOG_ERR("Failed to find upgrade prepare binary");
        ORVA_LOG_ERR("CCC upgrade prepare failed");
        return 4;
    }
    // -1 from OLIBCExec, as for a killed program, becomes 4, which CCCPrepareResultToCode maps to
    // 57.
    if (result == -1) {
        ORVA_LOG_ERR("CCC upgrade prepare failed");
        return 4;
    }
    if (result == 0) {
        ORVA_LOG_ERR("CCC upgrade prepare success");
    } else {
        ORVA_LOG_ERR("CCC upgrade prepare result[%d]", result);
    }
    // Any other exit status is passed through unchanged: 0 and 1 count as going on, and 2 and 3
    // have codes of their own.
    return result;
}

// Only a tool that is absent or cannot be run fails. Any exit status of the rollback option, 1
// included, is logged and gives 0.
extern "C" int CCCUpgradePrepareRollback(void) {
    if (OLIBCFileExist(kClusterTool) != 1) {
        ORVA_LOG_ERR("Failed to exec %s, file not exist", kClusterTool);
        return -1;
    }
    int result = OLIBCExec(kClusterTool, "--kor-upgrade-prepare-rollback", nullptr);
    if (result == -1) {
        ORVA_LOG_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    ORVA_LOG_ERR("CCC upgrade prepare rollback result[%d]", result);
    return 0;
}

// 1 covers both an upgrade already marked incompatible and a preparation status of 1, and both
// give 0. 4 (no program to run) and -1 (failed size query) fall to 57.
extern "C" int CCCPrepareResultToCode(int result) {
    switch (result) {
        case 0:
        case 1:
            return 0;
        case 2:
            return 56;
        case 3:
            return 58;
        default:
            return 57;
    }
}
