// CheckPackageSize: whether the patch may be installed and fits the system partition and a
// data volume, with the user-facing explanation when it does not.
#include "updater/space.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "base/cmd.h"
#include "base/progress.h"
#include "base/settings.h"
#include "disk/disk.h"
#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/sz_list.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/volume.h"
#include "updater/space_internal.h"

namespace {

// Installed builds up to this one get the data-volume check.
constexpr int kLastBuildWithVolumeCheck = 7277;

constexpr char kMessageFormat[] = "%s=\"%s\"\n";
constexpr char kSystemTooSmall[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
constexpr char kVolumeTooSmall[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
    "available.";

enum {
    kCheckFailed = 16,
    kRootMountFailed = 5,
};

void StoreUserMessage(const char *text) {
    if (OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, text, kMessageFormat) != 1) {
        ORVA_LOG_ERR("Failed to OLIBCFileSetKeyValue" OERR_FMT, OERR_ARGS);
    }
}

// The data-volume check: a writable internal volume with room for twice the package extract
// size. 0 or kCheckFailed.
int CheckDataVolume(const PatchVersionInfo *patch) {
    static constexpr char kFn[] = "CheckPackageSize";
    const int64_t need = UPDTDataVolumeNeedKb(patch);
    orva::SzListPtr list(OLIBCSzListAlloc(1024));
    if (!list) {
        ORVA_LOG_ERR("%s, err=%d", kFn, -1);
        return kCheckFailed;
    }
    const FS_PATH_FILTER filter = {UPDT_VOLUME_PREFIX, FS_ENUM_RW};
    SzList *raw = list.release();
    const int listed = fs_path_enum(&raw, &filter);
    list.reset(raw);
    if (listed != 0) {
        ORVA_LOG_ERR("Failed to enumerate file system path, errno=%d \n",
                     static_cast<int>(OLIBCErrGet()));
        ORVA_LOG_ERR("%s, err=%d", kFn, -1);
        return kCheckFailed;
    }

    int internal = 0;
    int external = 0;
    bool found = false;
    for (int i = 0; i < list->count && !found; ++i) {
        const char *mount = OLIBCSzListGet(list.get(), i);
        VOL_PATH vp;
        if (mount == nullptr || volume_path_parse(mount, &vp) != 1 ||
            vp.kind != VOL_KIND_INTERNAL) {
            ++external;
            continue;
        }
        ++internal;
        const uint64_t avail_kb = fs_get_fs_avail_size(mount) / 1024;
        found = need < 0 || avail_kb > static_cast<uint64_t>(need);
    }
    if (internal > 0) {
        ORVA_LOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kFn,
                     list->count, external);
    }
    if (found || internal == 0) {
        ORVA_LOG_ERR("%s, err=%d", kFn, 0);
        return 0;
    }
    char text[256];
    snprintf(text, sizeof text, kVolumeTooSmall, static_cast<double>(need / 1024 + 1));
    StoreUserMessage(text);
    ORVA_LOG_ERR("%s, err=%d", kFn, -1);
    return kCheckFailed;
}

// The patch against the system on the disks, in the installation environment, mounted through
// the caller's root.
int CheckAgainstDiskSystem(orva::RootPartitionMount &root, const PatchVersionInfo *patch) {
    char device[32] = "";
    if (disk_sys_device_path_get(device, sizeof device) != 0 || !root.Mount(device)) {
        ORVA_LOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return kRootMountFailed;
    }
    SystemVersionInfo disk_system = {};
    int code = 0;
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT_POINT, &disk_system, &code) != 0) {
        // No readable system on the disks: nothing to compare with.
        return 0;
    }
    if (UPDTCheckUpgradePath(&disk_system, patch, 1, 1, &code) != 0) return code;
    return 0;
}

int CheckPackageSizeSteps(int network_install, PatchVersionInfo *patch,
                          orva::RootPartitionMount &root) {
    int code = 0;
    if (UPDTGetPatchVersion(PatchDir, patch, &code) != 0) {
        return code != 0 ? code : UPDT_ERR_PATCH_VERSION;
    }
    if (UPDTCheckSystemPartitionSize(patch->extract_size_kb) != 1) {
        StoreUserMessage(kSystemTooSmall);
        return kCheckFailed;
    }
    SystemVersionInfo system = {};
    if (UPDTGetSystemVersion("/", &system, &code) != 0) {
        return code != 0 ? code : UPDT_ERR_SYSTEM_VERSION;
    }
    if (UPDTCheckUpgradePath(&system, patch, network_install, 0, &code) != 0) {
        return code != 0 ? code : UPDT_ERR_BUILD_ORDER;
    }
    if (UPDTModelMatch(&system, patch) != 1) return UPDT_ERR_MODEL;
    if (system.build <= kLastBuildWithVolumeCheck) {
        if (int rc = CheckDataVolume(patch); rc != 0) return rc;
    }
    if (network_install) return CheckAgainstDiskSystem(root, patch);
    return 0;
}

}  // namespace

extern "C" int64_t UPDTDataVolumeNeedKb(const PatchVersionInfo *patch) {
    return UPDTSpaceSatAdd(patch->package_extract_size_kb, patch->package_extract_size_kb);
}

extern "C" int CheckPackageSize(int network_install, PatchVersionInfo *patch) {
    PatchVersionInfo local;
    if (patch == nullptr) patch = &local;
    memset(patch, 0, sizeof *patch);
    // The disk system's root may have been mounted by this call or by an earlier step of the
    // installation environment; it never stays mounted.
    orva::RootPartitionMount root;
    if (network_install) root.Adopt();
    return CheckPackageSizeSteps(network_install, patch, root);
}
