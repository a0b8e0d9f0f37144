// The backup of the boot partition's files on the data volume ("orvab@ckup" under VolumePath),
// and its intent mark: what a rollback puts back, and whether it is the last good set.
//
// The backup (ORVABootBackupImages) copies the partition's current files for every record the patch
// carries. Whether a backup found on the volume may be replaced is recorded, never inferred from
// what the files look like:
//
//   Mark: "orvab@ckup/.installing", a regular file (mode 0644) whose one line of text says
//   what it means; only its presence counts, nothing reads it back. Written through a
//   temporary beside it (".orva-new..installing"), fsynced, renamed, and the directory
//   fsynced; removed by unlink and a fsync of the directory.
//
//   Lifecycle, per run that installs:
//   1. The backup step finds no mark: the old directory goes whole (no file of another set may
//      stay), the files are copied, the volume is synced (files and directory on the device),
//      then the mark is written. Only then does the installation change the partition.
//      The backup step finds the mark: an earlier run was interrupted while it was changing
//      the partition, which may hold a torn set; the backup is its last good set and is kept.
//   2. The mark goes once the partition holds the new set and it verifies (a small update,
//      which does not verify: once the installation succeeded), or once a restore put the
//      backup back. From then on the backup is stale: the next run replaces it.
//   3. A rollback after that point writes the mark again before it changes the partition.
//      A rollback that cannot mount the partition, and a restore that failed (its writes may
//      not all be on the device), leave the backup and the mark as they are.
//   4. The end of a run removes the mark first, then the directory, so that no power cut can
//      leave a marked, partly removed backup. A run that took no backup leaves a marked
//      backup alone (it is another run's last good set), unless it got a new set of its own
//      in and verified it (a group update: step 2).
//
// All routines log their failures (priority 3) and set no error state.
#pragma once

#include "boot/boot_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_BOOT_BACKUP_MARK ".installing"

// Whether the backup holds the mark: 1 yes, 0 no (no backup, or nothing or something other
// than a regular file at the mark's name).
[[nodiscard]] int ORVABootBackupMarked(void);
// Writes the mark durably (nothing to do when it is there). 0 or -1.
[[nodiscard]] int ORVABootBackupMark(void);
// Removes the mark durably (nothing to do when it is not there). 0 or -1.
[[nodiscard]] int ORVABootBackupUnmark(void);
// Copies the partition's current files for every record the patch carries into the backup,
// replacing a stale one, or keeps a marked one (see above). 0 or -1.
[[nodiscard]] int ORVABootBackupImages(const BootImage *images, int count);
// Removes the backup directory with all it holds ("/bin/rm -rf"): the one way it goes, stale
// before a new backup and at the end of a run. The command's result (0, or non-zero).
[[nodiscard]] int ORVABootBackupRemove(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

namespace orva {

// The backup's directory: ORVA_BOOT_BACKUP_DIR (boot_image.h) under VolumePath.
std::string BootBackupDir();

}  // namespace orva
#endif
