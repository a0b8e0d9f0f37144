// The backup of the boot partition's files on the data volume ("orvab@ckup" under VolumePath),
// its manifest, and the restore that puts it back: what a rollback puts back, and whether it is
// the last good set.
//
// The backup (ORVABootBackupImages) holds the partition's current copy of every file the
// installation may change: for each record the patch carries, the file under its partition
// name and under its patch name (the installation writes the latter), and the list. Whether a
// backup found on the volume may be replaced is recorded, never inferred from what the files
// look like, and so is what it holds:
//
//   Mark: "orvab@ckup/.installing", the manifest, a regular file (mode 0644). Its first line
//   is "orva-boot-backup 1"; then one line per file the installation may change:
//       file NAME SIZE SHA256   the partition held it; the backup holds this copy of it
//       absent NAME             the partition did not hold it: a restore removes it
//   Written through a temporary beside it (".orva-new..installing"), fsynced, renamed, and
//   the directory fsynced; removed by unlink and a fsync of the directory. A mark of another
//   content (written by an older program: one line of text) still means "keep": its set is
//   the backup directory's own regular files, every one held, no name known absent.
//
//   Lifecycle, per run that installs:
//   1. The backup step finds no mark: the old directory goes whole (no file of another set may
//      stay; only a directory goes: anything else at its name stays and fails the backup), the
//      partition's copies are taken (a copy that fails fails the backup, for an optional
//      record too), each compared with the partition's, the volume is synced (files and
//      directory on the device), then the mark is written. Only then does the installation
//      change the partition.
//      The backup step finds the mark: an earlier run was interrupted while it was changing
//      the partition, which may hold a torn set; the backup is its last good set and is kept.
//      A file this run may change that the manifest does not name was not touched by the
//      interrupted run (the manifest names all it could change): its current copy is added to
//      the backup and to the manifest, durably. Then the manifest's set is restored, so that
//      this run starts from a whole set as if the interrupted one had never run.
//   2. The mark goes once the partition holds the new set and it verifies (a small update,
//      which does not verify: once the installation succeeded), or once a restore put the
//      manifest's set back and it verified. From then on the backup is stale: the next run
//      replaces it.
//   3. A rollback after that point writes the mark again before it changes the partition; when
//      that fails, the partition is not changed. A rollback that cannot mount the partition,
//      and a restore that failed (its writes may not all be on the device, or did not verify),
//      leave the backup and the mark as they are.
//   4. The end of a run removes the mark first, then the directory, so that no power cut can
//      leave a marked, partly removed backup. A run that took no backup leaves a marked
//      backup alone (it is another run's last good set), unless it got a new set of its own
//      in and verified it (a group update: step 2).
//   A mark that cannot be read (any error but "does not exist", anything but a regular file,
//   a manifest that does not parse) stops the backup step, and so the update, before the
//   partition is touched; one that cannot be written or removed is a failure of its caller.
//
// All routines log their failures (priority 3) and set no error state.
#pragma once

#include "boot/boot_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_BOOT_BACKUP_MARK ".installing"

// Whether the backup holds the mark: 1 yes, 0 no (no backup, or nothing at the mark's name),
// -1 when that cannot be told (logged with the path and the error).
[[nodiscard]] int ORVABootBackupMarked(void);
// Writes the manifest of the backup this process took or kept as the mark, durably (nothing
// to do when the mark is there). 0, or -1 (also when this process holds no backup).
[[nodiscard]] int ORVABootBackupMark(void);
// Removes the mark durably (nothing to do when it is not there). 0 or -1.
[[nodiscard]] int ORVABootBackupUnmark(void);
// Takes the backup of the files records the patch carries may change on the mounted
// partition, or keeps and completes a marked one and restores its set (see above). 0 or -1.
[[nodiscard]] int ORVABootBackupImages(const BootImage *images, int count);
// Puts the manifest's set back on the mounted partition: its files from the backup (each
// checked against the manifest first), and removes the names it records as absent; then
// verifies every file against the manifest. The manifest is the one this process took or
// kept, else the mark's. 0, or -1 when nothing could be restored (no manifest, a backup copy
// that does not match it: the partition is untouched) or any file could not be put back,
// made durable or verified (the backup is then still needed). The records only name what is
// skipped in the log.
[[nodiscard]] int ORVABootRestoreImages(const BootImage *images, int count);
// Removes the backup directory with all it holds ("/bin/rm -rf"): the one way it goes, stale
// before a new backup and at the end of a run. Only a directory goes: anything else at the
// name is left (-1, logged). 0 when nothing is left there, else non-zero.
[[nodiscard]] int ORVABootBackupRemove(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stdint.h>

#include <string>
#include <vector>

#include "lib/core/file_replace.h"

namespace orva {

// The backup's directory: ORVA_BOOT_BACKUP_DIR (boot_image.h) under VolumePath.
std::string BootBackupDir();

// Decides how a set lands on the mounted partition (PlanBootSet) for new files of these sizes,
// before anything of it is written. In place, the backup on the volume must be on its medium
// first: from the first overwrite on it is the only whole copy of the old set. False (logged)
// when the set cannot land.
[[nodiscard]] bool PlanBootSetOverBackup(FileSet &set,
                                         const std::vector<unsigned long long> &sizes);

}  // namespace orva
#endif
