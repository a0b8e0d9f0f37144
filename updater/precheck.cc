// The upgrade precheck: hard checks that refuse the update, soft checks that only inform, and
// the customized reason file the user interface builds its dialog from. Every user-facing word
// comes from the interface's own strings file; this family only picks texts by key and joins
// them with small HTML fragments.
#include "updater/precheck.h"

#include <libgen.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "base/settings.h"
#include "base/version.h"
#include "lib/ccc/ccc.h"
#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/sz_list.h"
#include "lib/core/text.h"
#include "lib/ha/ha.h"
#include "lib/service/service.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/sysinfo.h"
#include "lib/storage/volume.h"
#include "updater/precheck_internal.h"
#include "updater/space.h"

namespace {

// The reason file is removed at the start of each run and then refilled by Refuse or SoftChecks.
// It is key=value text with the keys can_continue, reason and, on the soft path, leading_note.
constexpr char kReasonFile[] = UPDT_CUSTOMIZED_REASON_FILE;
// The strings file is found from the patch directory and the user's Language, for example "<patch
// dir>/texts/<language>/strings".
constexpr char kStringsFormat[] = "%s/texts/%s/strings";
constexpr char kPackageMarkerFormat[] = "/var/packages/%s/enabled";
constexpr char kListItemFormat[] = "<li style=\"list-style-position: inside;\">%s</li>";
constexpr char kIscsiTargetConf[] = "%s/@iSCSITrg/iscsi_lun.conf";
constexpr char kIscsiLunConf[] = "%s/@iSCSI/LUN/iscsi_lun.conf";
constexpr char kPackageTool[] = "/usr/orva/bin/orvapkg";
constexpr char kHaOnlyPackage[] = "VastStore";
constexpr char kLdapService[] = "ldap-server";
constexpr char kSkipDrCheck[] = "/tmp/.skip_dr_upgrade_check";
constexpr char kDocSuiteInfo[] = "/var/packages/Tabulon/INFO";
constexpr char kSyncPackageInfo[] = "/var/packages/FileSyncHub/INFO";
constexpr char kFunction[] = "CheckPackageSizeFullVolume";

// Returned whenever the dialog has something to show, and also when the precheck cannot run at
// all. Callers cannot tell these two cases apart by the value.
constexpr int kResult = UPDT_PRECHECK_REPORT;
// A system whose build is at or below this number is refused. The user is told which intermediate
// version to install first.
constexpr int kLastTooOldBuild = 7320;
// LDAP server refusals apply only up to this build. Later builds skip the check even under high
// availability.
constexpr int kLastLdapCheckedBuild = 15016;
// A volume with more free bytes than this is never looked at for iSCSI configuration.
constexpr uint64_t kIscsiFullBytes = 104857600;  // 100 MiB
// A document suite whose major version is between 1 and this value, inclusive, gets the upgrade
// notice.
constexpr int kDocSuiteLastOldMajor = 2;

// Keys of the strings file.
constexpr char kKeyVmmHard[] = "vmm_incompatible_upgrade_suggest";
constexpr char kKeyNotEnoughVersion[] = "not_enough_version";
constexpr char kKeyFullVolume[] = "full_volume_desc";
constexpr char kKeyLdapWithHa[] = "ldap_with_oha_desc";
constexpr char kKeyPackageNotForHa[] = "not_supported_pkg_for_oha";
constexpr char kKeyDrBlock[] = "block_new_kor_dr_desc";
constexpr char kKeyIncompatible[] = "incompatible_desc";
constexpr char kKeyNeverSupport[] = "never_support_desc";
constexpr char kKeyDocSuite[] = "update_to_scrivo3";
constexpr char kKeyDocSuiteAndSync[] = "update_to_scrivo3_and_replace_cloud";
constexpr char kKeyVmmSoft[] = "vmm_will_enter_incompatible_after_update_desc";
constexpr char kKeyLeadingNote[] = "must_read_description_short";

// id names the directory under /var/packages whose enabled marker is tested; name is the text
// shown in the dialog's list.
struct Package {
    const char *id;
    const char *name;
};

constexpr Package kIncompatiblePackages[] = {
    {"PrismBox", "PrismBox"},
    {"yStratus", "yStratus"},
};

constexpr Package kNeverSupportedPackages[] = {
    {"Belfry", "Belfry"},
    {"TrafficLoom", "TrafficLoom"},
    {"EpochArchive", "Epoch Archive"},
    {"SkyCopyBackup", "SkyCopy Backup"},
    {"WardenGate", "Warden Gate"},
};

using ListPtr = orva::SzListPtr;

using VolumesPtr = std::unique_ptr<VOL_INFO, orva::Releaser<volume_info_list_free>>;

// Formats into a fixed buffer, cutting over-long text: the buffer sizes are part of the
// contract with the user interface.
[[gnu::format(printf, 3, 4)]] void Cut(char *out, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    (void)vsnprintf(out, size, format, ap);
    va_end(ap);
}

// Pushes str onto the list the owner holds; the block may move.
int Push(ListPtr &list, const char *str) {
    // The push may reallocate the list through the raw pointer. The owner gives up the block and
    // takes back whatever address the push left, so the unique pointer never frees a stale block.
    SzList *raw = list.release();
    const int rc = OLIBCSzListPush(&raw, str);
    list.reset(raw);
    return rc;
}

// The patch directory: the directory part of the program's own path.
bool PatchDirGet(char *out, size_t size) {
    // dirname may write into its argument, so it works on a copy and never on ProgramPath itself.
    orva::MallocPtr<char> copy(strdup(ProgramPath));
    if (!copy) {
        ORVA_LOG_ERR("Failed to strdup, err=%m");
        return false;
    }
    Cut(out, size, "%s", dirname(copy.get()));
    return true;
}

// One text of the strings file; a key that cannot be read leaves the text empty.
template <size_t N>
void TextGet(const char *strings, const char *key, char (&text)[N]) {
    // N is passed as the buffer size, so a text longer than the buffer is cut by the reader. A
    // result below 1 counts as missing, and the empty text then flows into the reason unchanged.
    if (OLIBCFileGetKeyValue(strings, key, text, static_cast<int>(N), 0) < 1) {
        ORVA_LOG_ERR("Failed to find key " OERR_FMT, OERR_ARGS);
        text[0] = '\0';
    }
}

void ReasonSet(const char *key, const char *value) {
    // Failures are only logged. A check still returns its verdict even if the dialog never sees
    // the reason.
    if (OLIBCFileSetKeyValue(kReasonFile, key, value, nullptr) != 1) {
        ORVA_LOG_ERR("Failed to set key value " OERR_FMT, OERR_ARGS);
    }
}

// A hard refusal: the dialog shows reason and offers no way on.
void Refuse(const char *reason) {
    // Both keys go into the same file. A later ReasonSet on the same key replaces the value, so
    // the last writer wins.
    ReasonSet("can_continue", "no");
    ReasonSet("reason", reason);
}

// Virtualization cluster members must stay compatible. True when the update may go on.
bool VmmHardCheck(const char *strings) {
    // Without a running virtualization cluster there is nothing to keep compatible.
    if (CCCIsRunning() != 1) {
        return true;
    }
    const int rc = CCCPrecheckHard();
    if (rc == 0) {
        return true;
    }
    // Only results 1 and 2 refuse the update. Any other non-zero result is logged and the update
    // may go on.
    if (rc == 1 || rc == 2) {
        char reason[8192];
        TextGet(strings, kKeyVmmHard, reason);
        Refuse(reason);
        ORVA_LOG_ERR("vmm related check fail %d.", rc);
        return false;
    }
    ORVA_LOG_ERR("Unknown error %d when precheck", rc);
    return true;
}

// The version to install first on a system too old for this patch.
const char *IntermediateVersion(const SystemVersionInfo &system) {
    // The thresholds are tried in order. For example, version 402 gives "4.3", and version 600
    // with build 5000 gives "5.2-5565" because it falls past all three version tests.
    if (system.version <= 200) return "2.1";
    if (system.version <= 402) return "4.3";
    if (system.version <= 499) return "5.0";
    return system.build <= 5564 ? "5.2-5565" : "6.0-7321";
}

enum class Verdict { kPass, kRefused, kFailed };

Verdict VersionCheck(const char *strings) {
    SystemVersionInfo system = {};
    int code = 0;
    if (UPDTGetSystemVersion("/", &system, &code) != 0) {
        ORVA_LOG_ERR("Failed to get system info, errorNum = %d", code);
        ORVA_LOG_ERR("Failed to parse version to update");
        return Verdict::kFailed;
    }
    if (system.build > kLastTooOldBuild) {
        return Verdict::kPass;
    }
    ORVA_LOG_ERR("orgKORVersion=%d", system.version);
    char version[128];
    // The version text reads, for example, "KOR 6.0-7321" when os_name is "KOR". It is put into
    // the strings text through UPDTPrecheckTextFormat, never through printf.
    Cut(version, sizeof version, "%s %s", system.os_name, IntermediateVersion(system));
    char format[512];
    TextGet(strings, kKeyNotEnoughVersion, format);
    char reason[8192];
    UPDTPrecheckTextFormat(reason, sizeof reason, format, version);
    Refuse(reason);
    // An empty reason, as when the strings key is missing, makes the check pass. This holds even
    // though Refuse has already written can_continue=no.
    if (reason[0] == '\0') {
        return Verdict::kPass;
    }
    ORVA_LOG_ERR("Version not enough");
    return Verdict::kRefused;
}

// 1 when the file is a regular file with at least one section, 0 when not, -1 when no list
// could be allocated.
int HasSection(const char *path) {
    if (OLIBCFileExist(path) != 1) {
        return 0;
    }
    ListPtr sections(OLIBCSzListAlloc(1024));
    if (!sections) {
        ORVA_LOG_ERR("Failed to allocate memory for list. " OERR_FMT, OERR_ARGS);
        return -1;
    }
    // Same release-and-reset pattern as Push: the enumeration may replace the list block.
    SzList *raw = sections.release();
    const int count = OLIBCFileEnumSection(path, &raw);
    sections.reset(raw);
    return count > 0 ? 1 : 0;
}

// An iSCSI LUN on a nearly full volume cannot survive the update. True when the update may
// go on.
bool IscsiCheck(const char *strings) {
    constexpr char kFailed[] = "Failed to pass free volume space hard check for iSCSI LUN updater.";
    // The walk below follows next links from the head. A null result means no volumes, and the
    // check passes.
    VolumesPtr volumes(volume_mount_vol_all_enum(0, 3, 0));
    for (const VOL_INFO *vol = volumes.get(); vol != nullptr; vol = vol->next) {
        if (fs_get_fs_avail_size(vol->szMountPath) > kIscsiFullBytes) {
            continue;
        }
        bool found = false;
        // Either configuration file with at least one section marks the volume as holding a LUN.
        // An allocation failure ends the whole check with false, but without writing a reason.
        for (const char *format : {kIscsiTargetConf, kIscsiLunConf}) {
            char path[1024];
            Cut(path, sizeof path, format, vol->szMountPath);
            const int has = HasSection(path);
            if (has < 0) {
                ORVA_LOG_ERR("%s", kFailed);
                return false;
            }
            if (has == 1) {
                found = true;
                break;
            }
        }
        if (!found) {
            continue;
        }
        ORVA_LOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", vol->szMountPath);
        char text[512];
        TextGet(strings, kKeyFullVolume, text);
        char reason[512];
        // The mount path is cut to 31 characters and put in brackets after the text, for example
        // "text<br>[/volume1]".
        Cut(reason, sizeof reason, "%s<br>[%.31s]", text, vol->szMountPath);
        Refuse(reason);
        ORVA_LOG_ERR("%s", kFailed);
        return false;
    }
    return true;
}

Verdict LdapCheck(const char *strings) {
    constexpr char kFailed[] = "Failed to check ldap server enable state.";
    SystemVersionInfo system = {};
    int code = 0;
    if (UPDTGetSystemVersion("/", &system, &code) != 0) {
        ORVA_LOG_ERR("Failed to get system info, errorNum = %d", code);
        ORVA_LOG_ERR("%s", kFailed);
        return Verdict::kFailed;
    }
    // Passes on builds after kLastLdapCheckedBuild, and whenever the LDAP service is not reported
    // enabled.
    if (system.build > kLastLdapCheckedBuild || OLIBCServiceIsEnabled(kLdapService) != 1) {
        return Verdict::kPass;
    }
    char text[512];
    TextGet(strings, kKeyLdapWithHa, text);
    char reason[512];
    Cut(reason, sizeof reason, "%s<br>", text);
    Refuse(reason);
    ORVA_LOG_ERR("%s", kFailed);
    return Verdict::kRefused;
}

// Packages that cannot run under high availability. True when the update may go on.
bool HaPackageCheck(const char *strings) {
    char names[512] = "";
    // A package counts as present when the tool's version call returns 0.
    for (const char *package : {kHaOnlyPackage}) {
        if (OLIBCExec(kPackageTool, "version", package, nullptr) != 0) {
            continue;
        }
        const size_t used = strlen(names);
        // Each name is appended at the current end, with a comma separator after the first. For
        // example, two present packages A and B give "A, B".
        Cut(names + used, sizeof names - used, used == 0 ? "%s" : ", %s", package);
    }
    if (names[0] == '\0') {
        return true;
    }
    char format[512];
    TextGet(strings, kKeyPackageNotForHa, format);
    char reason[512];
    UPDTPrecheckTextFormat(reason, sizeof reason, format, names);
    Refuse(reason);
    ORVA_LOG_ERR("Failed to check if any conflict pkg exists.");
    return false;
}

bool DrCheck(const char *strings) {
    // The disaster-recovery refusal is skipped when it is not running or when the skip marker file
    // exists.
    if (conf_systemdr_running() != 1 || OLIBCFileExist(kSkipDrCheck) == 1) {
        return true;
    }
    char text[512];
    TextGet(strings, kKeyDrBlock, text);
    char reason[512];
    Cut(reason, sizeof reason, "%s<br>", text);
    Refuse(reason);
    ORVA_LOG_ERR("Failed to upgrade due to some reason in KVDR.");
    return false;
}

// The hard checks in order; kPass when none refuses.
Verdict HardChecks(const char *strings) {
    // The order matters: the first refusal stops the run, so the reason file holds only that
    // check's text. A kFailed from VersionCheck or LdapCheck is passed on unchanged.
    if (!VmmHardCheck(strings)) {
        return Verdict::kRefused;
    }
    const Verdict version = VersionCheck(strings);
    if (version != Verdict::kPass) {
        return version;
    }
    if (!IscsiCheck(strings)) {
        return Verdict::kRefused;
    }
    // Both the LDAP check and the package check apply only while high availability runs.
    if (HAIsRunning() == 1) {
        const Verdict ldap = LdapCheck(strings);
        if (ldap != Verdict::kPass) {
            return ldap;
        }
    }
    if (HAIsRunning() == 1 && !HaPackageCheck(strings)) {
        return Verdict::kRefused;
    }
    if (!DrCheck(strings)) {
        return Verdict::kRefused;
    }
    return Verdict::kPass;
}

// Adds the enabled packages of the table to the list as HTML list items.
template <size_t N>
void PackagesCollect(const Package (&table)[N], ListPtr &list) {
    for (const Package &p : table) {
        char marker[1024];
        Cut(marker, sizeof marker, kPackageMarkerFormat, p.id);
        if (OLIBCFileExist(marker) != 1) {
            continue;
        }
        char item[1024];
        Cut(item, sizeof item, kListItemFormat, p.name);
        if (Push(list, item) < 0) {
            ORVA_LOG_ERR("Failed to append %s to list", p.name);
        }
    }
}

void PackagePart(const char *strings, ListPtr &incompatible, ListPtr &never, char (&part)[8192]) {
    PackagesCollect(kIncompatiblePackages, incompatible);
    PackagesCollect(kNeverSupportedPackages, never);
    // With both lists empty, part keeps whatever the caller put there. SoftChecks starts it as an
    // empty string.
    if (incompatible->count == 0 && never->count == 0) {
        return;
    }
    char incompatible_heading[512];
    char never_heading[512];
    TextGet(strings, kKeyIncompatible, incompatible_heading);
    TextGet(strings, kKeyNeverSupport, never_heading);
    char incompatible_items[2048];
    char never_items[2048];
    if (OLIBCSzListDump2Str(incompatible.get(), "", incompatible_items, sizeof incompatible_items) <
        0) {
        ORVA_LOG_ERR("Failed to dump incompatible list to string");
    }
    if (OLIBCSzListDump2Str(never.get(), "", never_items, sizeof never_items) < 0) {
        ORVA_LOG_ERR("Failed to dump never_support list to string");
    }
    // Each non-empty list gets its heading, its items and a line break. The incompatible group
    // always comes before the never-supported group.
    if (incompatible->count > 0 && never->count > 0) {
        Cut(part, sizeof part, "%s%s<br>%s%s<br>", incompatible_heading, incompatible_items,
            never_heading, never_items);
    } else if (incompatible->count > 0) {
        Cut(part, sizeof part, "%s%s<br>", incompatible_heading, incompatible_items);
    } else {
        Cut(part, sizeof part, "%s%s<br>", never_heading, never_items);
    }
}

// Whether an internal data volume can take the staged packages (need in KB).
bool VolumeSpaceEnough(int64_t need_kb) {
    ListPtr mounts(OLIBCSzListAlloc(1024));
    if (!mounts) {
        ORVA_LOG_ERR("%s, err=%d", kFunction, -1);
        return false;
    }
    const FS_PATH_FILTER filter = {UPDT_VOLUME_PREFIX, FS_ENUM_RW};
    SzList *raw = mounts.release();
    const int rc = fs_path_enum(&raw, &filter);
    mounts.reset(raw);
    if (rc != 0) {
        ORVA_LOG_ERR("Failed to enumerate file system path, errno=%d \n", (int)OLIBCErrGet());
        ORVA_LOG_ERR("%s, err=%d", kFunction, -1);
        return false;
    }
    int internal = 0;
    int external = 0;
    bool found = false;
    // The loop stops at the first internal volume with room. Paths that cannot be parsed are
    // counted as external together with real external volumes.
    for (int i = 0; i < mounts->count && !found; ++i) {
        const char *path = OLIBCSzListGet(mounts.get(), i);
        VOL_PATH vol = {};
        if (path == nullptr || volume_path_parse(path, &vol) != 1 ||
            vol.kind != VOL_KIND_INTERNAL) {
            ++external;
            continue;
        }
        ++internal;
        // For example, with need_kb 500000 and internal volumes of 400000 KB and 600000 KB free,
        // the second one sets found. Room must be strictly greater than the need.
        const int64_t avail_kb = static_cast<int64_t>(fs_get_fs_avail_size(path) / 1024);
        found = avail_kb > need_kb;
    }
    if (internal > 0) {
        ORVA_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kFunction,
                     mounts->count, external);
    }
    // No internal volume at all counts as enough, so the volume text is only shown when internal
    // volumes exist and none has room.
    if (found || internal == 0) {
        ORVA_LOG_ERR("%s, err=%d", kFunction, 0);
        return true;
    }
    ORVA_LOG_ERR("%s, err=%d", kFunction, -1);
    return false;
}

// The document suite's major version from its INFO file; 0 when it cannot be told.
long DocSuiteMajor() {
    char version[32];
    if (OLIBCFileGetKeyValue(kDocSuiteInfo, "version", version, sizeof version, 0) < 1) {
        ORVA_LOG_ERR("Failed to get Scrivo version " OERR_FMT, OERR_ARGS);
        return 0;
    }
    ListPtr tokens(OLIBCSzListAlloc(512));
    if (!tokens) {
        ORVA_LOG_ERR("Failed to allocate memory " OERR_FMT, OERR_ARGS);
        return 0;
    }
    SzList *raw = tokens.release();
    // The version is split on dots. For example, "2.4.1" gives the tokens "2", "4" and "1", and
    // the first one parses to 2.
    const int rc = OLIBCStrTok(version, ".", &raw);
    tokens.reset(raw);
    if (rc < 0) {
        ORVA_LOG_ERR("Failed to get Scrivo token from %s. " OERR_FMT, version, OERR_ARGS);
        return 0;
    }
    const char *first = tokens->count > 0 ? OLIBCSzListGet(tokens.get(), 0) : nullptr;
    if (first == nullptr) {
        ORVA_LOG_ERR("Failed to get Scrivo version from %s", version);
        return 0;
    }
    return strtol(first, nullptr, 10);
}

void DocSuitePart(const char *strings, char (&part)[512]) {
    if (OLIBCFileExist(kDocSuiteInfo) != 1) {
        return;
    }
    const long major = DocSuiteMajor();
    // A major version of 0 means it could not be read, and no notice is shown.
    if (major == 0 || major > kDocSuiteLastOldMajor) {
        return;
    }
    char text[512];
    // The longer text, which also covers replacing the sync package, is chosen when that package's
    // INFO file exists.
    TextGet(strings, OLIBCFileExist(kSyncPackageInfo) == 1 ? kKeyDocSuiteAndSync : kKeyDocSuite,
            text);
    Cut(part, sizeof part, "%s<br>", text);
}

void VmmSoftPart(const char *strings, char (&part)[512]) {
    if (CCCIsRunning() != 1) {
        return;
    }
    const int rc = CCCPrecheckSoft();
    // Result 1 adds the notice, and 0 adds nothing. Anything else is only logged.
    if (rc > 1 || rc < 0) {
        ORVA_LOG_ERR("VMM precheck softcheck error: [%d].", rc);
        return;
    }
    if (rc == 1) {
        char text[512];
        TextGet(strings, kKeyVmmSoft, text);
        Cut(part, sizeof part, "%s<br>", text);
    }
}

int SoftChecks(const char *strings) {
    // The lists are created here so PackagePart only fills and reads them. Both are freed by their
    // owners on every return.
    ListPtr incompatible(OLIBCSzListAlloc(512));
    ListPtr never(OLIBCSzListAlloc(512));
    if (!incompatible || !never) {
        ORVA_LOG_ERR("Failed to allocate list");
        ORVA_LOG_ERR("soft check failed");
        return kResult;
    }
    char package_part[8192] = "";
    PackagePart(strings, incompatible, never, package_part);

    orva::MallocPtr<char> copy(strdup(ProgramPath));
    if (!copy) {
        ORVA_LOG_ERR("Failed to strdup, err=%m");
        ORVA_LOG_ERR("soft check failed");
        return kResult;
    }
    PatchVersionInfo patch = {};
    int code = 0;
    if (UPDTGetPatchVersion(dirname(copy.get()), &patch, &code) != 0) {
        ORVA_LOG_ERR("Failed to get patch info, errorNum = %d", code);
        ORVA_LOG_ERR("soft check failed");
        return kResult;
    }

    char volume_part[512] = "";
    // The need in KB is derived from the patch's own version information.
    if (!VolumeSpaceEnough(UPDTDataVolumeNeedKb(&patch))) {
        char text[512];
        TextGet(strings, kKeyFullVolume, text);
        Cut(volume_part, sizeof volume_part, "%s<br>", text);
    }
    char doc_part[512] = "";
    DocSuitePart(strings, doc_part);
    char vmm_part[512] = "";
    VmmSoftPart(strings, vmm_part);

    char reason[8192];
    // The parts are joined in a fixed order: packages, volume space, document suite, then
    // virtualization. Parts with no finding are empty strings and add nothing.
    Cut(reason, sizeof reason, "%s%s%s%s", package_part, volume_part, doc_part, vmm_part);
    char note[1024];
    TextGet(strings, kKeyLeadingNote, note);
    // can_continue=yes marks every soft finding as information the user may accept.
    ReasonSet("leading_note", note);
    ReasonSet("can_continue", "yes");
    ReasonSet("reason", reason);
    // An empty reason means nothing to report. The file still holds the note and can_continue=yes.
    if (reason[0] == '\0') {
        return 0;
    }
    ORVA_LOG_ERR("Inform user or block update flow");
    return kResult;
}

}  // namespace

extern "C" int CheckPackageSizeFullVolume(void) {
    // A passive high-availability node returns 0 before the reason file is touched, so the file
    // stays as it was.
    if (HAIsRunning() == 1 && HAIsActiveRole() != 1) {
        return 0;
    }
    char patch_dir[1024];
    if (!PatchDirGet(patch_dir, sizeof patch_dir)) {
        return kResult;
    }
    char strings[1024];
    Cut(strings, sizeof strings, kStringsFormat, patch_dir, Language);
    (void)unlink(kReasonFile);
    if (OLIBCFileExist(strings) != 1) {
        ORVA_LOG_ERR("Failed to get strings! %s" OERR_FMT, strings, OERR_ARGS);
        return kResult;
    }
    // Soft checks run only when every hard check passes. Any other verdict, refusal or failure,
    // yields kResult.
    if (HardChecks(strings) != Verdict::kPass) {
        return kResult;
    }
    return SoftChecks(strings);
}
