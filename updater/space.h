// Space checks: the system partition, the data volume, and the staging decision.
#pragma once

#include <stdint.h>

#include "base/version.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { UPDT_PATH_ROW_SIZE = 256 };

// What the mount points of the data volumes begin with.
#define UPDT_VOLUME_PREFIX "/volume"

[[nodiscard]] int64_t RCPartitionConfigs(int partition, const char *disk, int64_t *start,
                                         int64_t *type_id);
[[nodiscard]] int UPDTIsSystemPartitionResizable(int64_t sectors);
[[nodiscard]] int UPDTCheckSystemPartitionSize(int64_t required_kb);
// 0 when the patch fits and may be installed, otherwise a positive result code; fills patch.
[[nodiscard]] int CheckPackageSize(int network_install, PatchVersionInfo *patch);
// The KB a data volume must have available to take the staged packages: twice the patch's
// package extract size, held at the int64_t limits instead of overflowing (the size comes from
// the patch's VERSION file). Used by the space check and by the upgrade precheck alike.
[[nodiscard]] int64_t UPDTDataVolumeNeedKb(const PatchVersionInfo *patch);
// 0, -1, -5 or -7; rows of UPDT_PATH_ROW_SIZE bytes, capacity in bytes.
[[nodiscard]] int UPDTGetPatchFileNames(const char *dir, char (*rows)[UPDT_PATH_ROW_SIZE],
                                        int capacity, int *count);
// 1 when the system archive is to be decompressed onto the volume, 0 to move it.
[[nodiscard]] int UPDTShouldDecompress(const PatchVersionInfo *patch);
// Logs whether the system partition (statistics given) holds the migration backup.
void UPDTMigrationBackupEstimate(const char *dir, uint64_t free_bytes);

#ifdef __cplusplus
}
#endif
