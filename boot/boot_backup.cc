// The boot partition's backup on the data volume and its intent mark (see boot_backup.h).
#include "boot/boot_backup.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/settings.h"
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/boot_shell.h"
#include "lib/core/error.h"
#include "lib/core/file_replace.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"

namespace {

constexpr char kMarkText[] =
    "An update is changing the boot partition: this directory holds its last good set.\n";

using orva::boot::Join;
using orva::boot::Q;
using orva::boot::Shell;

std::string MarkPath() { return Join(orva::BootBackupDir(), ORVA_BOOT_BACKUP_MARK); }

// Puts the backup's files and its directory entry on the device: one sync of the volume's
// filesystem covers every copy the shell made.
bool SyncBackup() {
    if (OLIBCFileSyncFs(orva::BootBackupDir().c_str()) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", orva::BootBackupDir().c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string orva::BootBackupDir() { return Join(VolumePath, ORVA_BOOT_BACKUP_DIR); }

extern "C" int ORVABootBackupMarked(void) {
    struct stat st;
    return lstat(MarkPath().c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int ORVABootBackupMark(void) {
    if (ORVABootBackupMarked()) return 0;
    if (OLIBCFileReplaceContent(MarkPath().c_str(), kMarkText, sizeof kMarkText - 1, 0644) != 0) {
        ORVA_LOG_ERR("Failed to mark %s as the last good set [%m] " OERR_FMT,
                     orva::BootBackupDir().c_str(), OERR_ARGS);
        return -1;
    }
    return 0;
}

extern "C" int ORVABootBackupUnmark(void) {
    if (unlink(MarkPath().c_str()) != 0) {
        if (errno == ENOENT) return 0;
        ORVA_LOG_ERR("Failed to remove %s [%m]", MarkPath().c_str());
        return -1;
    }
    if (OLIBCFileSyncDir(orva::BootBackupDir().c_str()) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", orva::BootBackupDir().c_str());
        return -1;
    }
    return 0;
}

extern "C" int ORVABootBackupRemove(void) {
    const std::string dir = orva::BootBackupDir();
    return OLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr);
}

extern "C" int ORVABootBackupImages(const BootImage *images, int count) {
    if (ORVABootBackupMarked()) {
        // The partition may hold a torn set; a copy of it would replace the one good set.
        ORVA_LOG_ERR(
            "%s holds the last good set of an update that was interrupted while it was "
            "changing %s: keeping the backup",
            orva::BootBackupDir().c_str(), ORVA_BOOT_MOUNT_POINT);
        return 0;
    }
    // Whatever an earlier run left there is stale: no file of another set may stay for a
    // rollback to put back.
    if (ORVABootBackupRemove() != 0 || Shell("/bin/mkdir -p -- " + Q(orva::BootBackupDir())) != 0) {
        ORVA_LOG_ERR("fail to create %s.", ORVA_BOOT_BACKUP_DIR);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const BootImage &image = images[i];
        if (image.present != 1) continue;
        std::string cmd = "cp -f -- " + Q(Join(ORVA_BOOT_MOUNT_POINT, image.name)) + " " +
                          Q(orva::BootBackupDir());
        if (Shell(cmd) != 0 && image.required == 1) {
            ORVA_LOG_ERR("fail to backup images. %s", cmd.c_str());
            return -1;
        }
    }
    // The mark vouches for the files: they reach the device first.
    if (!SyncBackup() || ORVABootBackupMark() != 0) return -1;
    return 0;
}
