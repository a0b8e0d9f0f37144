// Data volumes: the storage daemon's volume table, the grammar of volume paths, each volume's
// attribute word, whether a volume serves as a brick of the distributed filesystem, and the
// list of volume records (kind, mount state, space) that the space checks and the upgrade
// precheck walk.
//
// The volume table is written by the storage daemon; its rows are outside input. Malformed
// rows are skipped with a debug message, never trusted.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVA_VOLUME_TABLE "/run/orvastorage/volumetab"
#define ORVA_VOLUME_ATTR_XATTR "user.orva.vol.attr"
#define ORVA_GLUSTER_CONF "/var/packages/VavazezedArar/etc/orvagluster.conf"

enum {
    VOL_TAB_PATH_SIZE = 128,
    VOL_ROOT_PATH_SIZE = 128,
    VOL_INFO_PATH_SIZE = 32,

    // Volume kinds, shared by the path parsers and VOL_INFO.
    VOL_KIND_INTERNAL = 1,  // "/volume"
    VOL_KIND_X = 2,         // "/volumeX"
    VOL_KIND_USB = 4,       // "/volumeUSB"
    VOL_KIND_SATA = 8,      // "/volumeSATA"
    VOL_KIND_GLUSTER = 64,  // "/volumeGluster"

    // VOL_TAB status and task.
    VOL_STATUS_NORMAL = 1,
    VOL_STATUS_CRASHED = 2,
    VOL_TASK_NONE = 1,
    VOL_TASK_BUILDING = 2,

    // VOL_TAB container.
    VOL_CNR_CROSS = 1,
    VOL_CNR_INTERNAL = 2,
    VOL_CNR_EUNIT = 4,
    VOL_CNR_OTHER = 8,

    // VOL_TAB location; also the masks of the location filter.
    VOL_LOC_INTERNAL = 1,
    VOL_LOC_EUNIT = 2,
    VOL_LOC_USB = 4,
    VOL_LOC_ESATA = 8,

    // Answers of a volume-table filter callback.
    VOL_TAB_KEEP = 0,
    VOL_TAB_SKIP = 1,
    VOL_TAB_KEEP_STOP = 2,
    VOL_TAB_ABORT = 3,

    // volume_info_list_build flags.
    VOL_INFO_WITH_GLUSTER = 0x1,   // keep volumes that hold a distributed-filesystem brick
    VOL_INFO_WITH_EXCLUDED = 0x2,  // keep volumes whose attribute has bit VOL_ATTR_EXCLUDED
    // Attribute bit of a volume that the default enumeration leaves out.
    VOL_ATTR_EXCLUDED = 0x2,
};

// One row of the volume table.
typedef struct VOL_TAB {
    char szDevPath[VOL_TAB_PATH_SIZE];
    char szMountPath[VOL_TAB_PATH_SIZE];
    uint32_t status;     // VOL_STATUS_*
    uint32_t task;       // VOL_TASK_*
    uint32_t container;  // VOL_CNR_*
    uint32_t location;   // VOL_LOC_*
    struct VOL_TAB *next;
} VOL_TAB;

// Called for every parsed row; answers VOL_TAB_KEEP, _SKIP, _KEEP_STOP or _ABORT. Any other
// answer skips the row.
typedef int (*VOL_TAB_FILTER_FN)(const VOL_TAB *row, void *data);
typedef struct VOL_TAB_FILTER {
    VOL_TAB_FILTER_FN fn;  // null keeps every row
    void *data;
} VOL_TAB_FILTER;

typedef struct VOL_PATH {
    int number;
    int kind;  // VOL_KIND_*
} VOL_PATH;

typedef struct VOL_ROOT {
    char szRoot[VOL_ROOT_PATH_SIZE];
    int kind;  // VOL_KIND_*
} VOL_ROOT;

// One data volume. Lists are owned by the caller and released with volume_info_list_free.
typedef struct VOL_INFO {
    int number;          // the number after the kind prefix of the mount path
    int kind;            // VOL_KIND_*
    uint32_t container;  // VOL_CNR_* of its row
    int fs_type;         // FS_TYPE_* of the mounted filesystem, -1 when not mounted
    char szDevPath[VOL_INFO_PATH_SIZE];
    int mounted;  // 1 when a filesystem is mounted at the mount path
    char szMountPath[VOL_INFO_PATH_SIZE];
    uint64_t ullAvailBytes;
    uint64_t ullTotalBytes;
    int writable;  // mounted, not crashed and not read-only
    struct VOL_INFO *next;
} VOL_INFO;

// The rows of the volume table that the filter keeps (filter null: all), the last kept row
// first. A missing table gives 0 and an empty list. -1 for a null out (OERR_PARAM), an
// unreadable table, an allocation failure or a filter answer VOL_TAB_ABORT; *out is then
// left alone.
[[nodiscard]] int volume_table_enum(VOL_TAB **out, const VOL_TAB_FILTER *filter);
void volume_table_free(VOL_TAB *rows);
// The location filter: data points to a uint32_t mask of VOL_LOC_* bits (null counts as 0).
// VOL_TAB_ABORT for a null row, VOL_TAB_KEEP when the row's location is in the mask, else
// VOL_TAB_SKIP.
int volume_table_location_filter(const VOL_TAB *row, void *data);

// 1 when path is a supported volume path (out filled), 0 when not, -1 for null arguments
// (OERR_PARAM).
[[nodiscard]] int volume_path_parse(const char *path, VOL_PATH *out);
// The root of the volume that contains path. 0, or -1 (null arguments: OERR_PARAM; no
// volume path; a root that would not fit in szRoot).
[[nodiscard]] int volume_path_root_parse(const char *path, VOL_ROOT *out);
// The attribute word of the volume containing path: the extended attribute
// ORVA_VOLUME_ATTR_XATTR of its root, or, without one, 1 when a filesystem is mounted at the
// root and 0 when not. 0 or -1.
[[nodiscard]] int volume_attribute_get(const char *path, int *out);
// 1 when the volume containing path holds a brick of the distributed filesystem on a storage
// node, 0 when not, negative on failure.
[[nodiscard]] int volume_is_used_by_glusterfs(const char *path);

// Appends to *head a record per row (in the opposite order to the rows; only the first with
// first_only). flags: VOL_INFO_WITH_*. 0, or -1 with *head unchanged.
[[nodiscard]] int volume_info_list_build(VOL_INFO **head, const VOL_TAB *rows, int first_only,
                                         int flags);
// The internal volumes (internal and expansion-unit locations) sorted by number; may be null.
[[nodiscard]] VOL_INFO *volume_mount_vol_info_enum(int first_only, int flags);
// which: bits 0-1 (0 counts as 1) the internal volumes as volume_mount_vol_info_enum gives
// them; bits 2-3 (VOL_LOC_USB, VOL_LOC_ESATA) append the external volumes of those locations.
[[nodiscard]] VOL_INFO *volume_mount_vol_all_enum(int first_only, int which, int flags);
void volume_info_list_free(VOL_INFO *list);

#ifdef __cplusplus
}
#endif
