// Boot images: the eight files of the boot partition, their installation from the patch,
// verification and restore (their backup to the data volume: boot_backup.h).
//
// Installation and restore land a set of files on the partition so that a crash or a power
// cut at any moment leaves the old set or the new one: every new file is copied first under
// a temporary name beside the old one and made durable, then all are renamed in one sequence,
// the checksum list last, then the files the new set drops are removed. Only when the partition
// cannot hold the new set beside the old one, as measured once before anything is written, are
// the files copied over the old ones, as a last resort, each made durable as it is written, and
// only once the backup on the volume is on its medium. A copy that fails for any other reason
// fails the operation.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_BOOT_BACKUP_DIR "orvab@ckup"
#define ORVA_BOOT_IMAGE_COUNT 8

typedef struct BootImage {
    const char *name;    // on the boot partition and in the backup directory
    const char *source;  // in the patch directory
    uint64_t size;       // bytes occupied by the source, or by the partition's copy
    int present;         // the patch carries the source
    int required;        // the update cannot proceed without it
} BootImage;

// The fixed table; callers copy it before use.
extern const BootImage ORVABootImageTable[ORVA_BOOT_IMAGE_COUNT];

// Fills present and size. -1 also for a patch file that may not be used: what is copied onto
// the partition must be a regular file of the patch (a link resolving to one is copied as its
// content), what is only removed from the partition any regular file after following a link.
[[nodiscard]] int ORVABootInitPatch(BootImage *images, int count);
[[nodiscard]] int ORVABootInstallImages(const BootImage *images, int count, int small_update);
// -1 when any file could not be put back, or any write could not be made durable (the backup
// is then still needed).
[[nodiscard]] int ORVABootRestoreImages(const BootImage *images, int count);
[[nodiscard]] int ORVABootVerifyPatch(const char *dir);
// Removes the unfinished copies an interrupted writer left on the boot partition mounted at
// mount_point (its top directory and "EFI/boot"). The number removed, or -1 (logged).
int ORVABootRemoveLeftovers(const char *mount_point);

#ifdef __cplusplus
}
#endif
