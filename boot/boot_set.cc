// The messages of a set landed on a boot partition (see boot_set.h).
#include "boot/boot_set.h"

#include "boot/boot_lock.h"
#include "lib/core/error.h"
#include "lib/core/log.h"

bool orva::PlanBootSet(FileSet &set, const std::vector<unsigned long long> &sizes) {
    if (set.Plan(sizes) != 0) {
        ORVA_LOG_ERR("Failed to prepare the new copies on %s [%m] " OERR_FMT, ORVA_BOOT_MOUNT_POINT,
                     OERR_ARGS);
        return false;
    }
    // An in-place plan still returns true; this message only warns, and the caller goes on copying
    // over the old files.
    if (set.mode() == FileSet::Mode::kInPlace) {
        ORVA_LOG_ERR(
            "no room for the new copies beside the old ones: the atomic replacement is not "
            "possible, copying in place");
    }
    return true;
}

void orva::LogBootSetCommitFailure(const FileSet &set) {
    // The atomic mode is the only one whose commit renames files; every other mode is reported as
    // a failed sync of the mount point.
    if (set.mode() == FileSet::Mode::kAtomic) {
        ORVA_LOG_ERR("Failed to put the new copies in place [%m] " OERR_FMT, OERR_ARGS);
    } else {
        ORVA_LOG_ERR("Failed to sync %s [%m] " OERR_FMT, ORVA_BOOT_MOUNT_POINT, OERR_ARGS);
    }
}
