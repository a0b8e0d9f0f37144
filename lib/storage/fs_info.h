// Mounted filesystems: which filesystem is mounted where, whether it is writable, what kind it
// is and how much room it has (from the kernel's mount table and statfs), and creating a
// directory with all its parents.
#pragma once

#include <stdint.h>

#include "lib/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_MOUNT_TABLE "/proc/mounts"

enum {
    FS_INFO_PATH_SIZE = 256,
    // FS_INFO state.
    FS_STATE_RW = 1,
    FS_STATE_RO = 2,  // mounted read-only, or marked "corrupt"
    // FS_INFO type codes (FSTypeName gives the system's names).
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1,  // also every other filesystem of the ext2/ext3 magic number
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19,
    FS_TYPE_HBKPVFS = 20,
    FS_TYPE_DEDUP = 22,
    // fs_path_enum filter flags; 0 keeps every mount.
    FS_ENUM_RW = 0x1,  // mounts whose options begin with "rw"
    FS_ENUM_RO = 0x2,  // mounts whose options begin with "ro"
};

// One mounted filesystem. Created by FSInfoGetAll, owned by the caller, released with
// FSInfoFree.
typedef struct FS_INFO {
    char szMountPath[FS_INFO_PATH_SIZE];  // the path the caller asked about
    char szDevice[FS_INFO_PATH_SIZE];     // the mount table's device column
    uint64_t ullAvailBytes;               // available to unprivileged users
    uint64_t ullTotalBytes;
    uint32_t uState;  // FS_STATE_*
    uint32_t uType;   // FS_TYPE_*
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

typedef struct FS_PATH_FILTER {
    const char *szPrefix;  // mount directories must begin with it; null for any
    int flags;             // FS_ENUM_*
} FS_PATH_FILTER;

// For every path of the list, the filesystem mounted exactly there (its first mount entry).
// *prgpFSInfo receives an array (free it with free) of one slot per path, in the list's order,
// each an FS_INFO (free it with FSInfoFree) or null when nothing suitable is mounted there.
// Returns the number of records produced, or -1 with *prgpFSInfo null.
[[nodiscard]] int FSInfoGetAll(const SzList *paths, FS_INFO ***prgpFSInfo);
// FSInfoGetAll for one path: 0 or 1 with *ppFSInfo the record or null; -1 on failure.
[[nodiscard]] int FSInfoGet(const char *path, FS_INFO **ppFSInfo);
// Releases a record; null is ignored.
void FSInfoFree(FS_INFO *info);
// The system's name of a type code, or null for codes without one.
const char *FSTypeName(uint32_t type);
// Bytes available to unprivileged users on the filesystem holding path; 0 on failure.
[[nodiscard]] uint64_t fs_get_fs_avail_size(const char *path);
// Appends the mount directory of every mount that passes the filter (null: all) to *ppList.
// 0 or -1.
[[nodiscard]] int fs_path_enum(SzList **ppList, const FS_PATH_FILTER *filter);
// Creates szPath and every missing parent. mode -1 means 0777 under the process umask; any
// other mode is applied exactly. uid and gid -1 both: no ownership change; otherwise each
// directory created gets them, a -1 one replaced by the process's own id. With replace, a
// non-directory in the way is deleted and replaced by a directory. 0 on success; -1 with errno
// and the error state (EEXIST/OERR_NOT_DIR: the path itself is not a directory; ENOTDIR/
// OERR_PATH_NOT_DIR: a parent is not one; OERR_MKDIR: a directory could not be created;
// OERR_PARAM, OERR_NOMEM). *ppszEnd (when not null) is set to point into szPath just past the
// component that failed, or at its end on success.
[[nodiscard]] int ORVAFSMkdirP(const char *szPath, const char **ppszEnd, int replace, int uid,
                               int gid, int mode);

#ifdef __cplusplus
}
#endif
