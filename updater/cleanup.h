// Removing what an update leaves behind: the items a failed update staged on the data volume,
// and a file on the boot partition. Failures are logged to the system log; none of these
// routines sets the error state.
#pragma once

// What the staging stage puts on the data volume, by name under VolumePath: the system archive
// (decompressed, or as it is), its companions, and the firmware tool (named as in the patch).
#define UPDT_STAGED_ARCHIVE "OrvaUpgrade.tar"
#define UPDT_STAGED_ARCHIVE_GZ "OrvaUpgrade.tar.gz"
#define UPDT_STAGED_PACKAGES "OrvaUpgradePackages"
#define UPDT_STAGED_INDEXDB "OrvaUpgradeIndexdb.txz"
#define UPDT_STAGED_HDPACK_IMAGE "OrvaUpgradeOrvahdpackImg.txz"
#define UPDT_FIRMWARE_TOOL "sas_fw_upgrade_tool"

#ifdef __cplusplus
extern "C" {
#endif

// Removes every item a failed update staged on the data volume (VolumePath); a failure is
// logged and does not stop the remaining removals.
void UPDTRemoveStagedFiles(void);
// Removes the named file from the boot partition, holding the boot lock for that removal only.
// 0 when the file is absent or removed; -1 when the boot partition cannot be opened; the raw
// (positive) shell status when the remove command fails. Only a negative result is a failure.
int UPDTRemoveBootFile(const char *name);

#ifdef __cplusplus
}
#endif
