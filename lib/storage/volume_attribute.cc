// Per-volume facts kept outside the volume table: the attribute word in an extended attribute
// of the volume's root, and whether the volume holds a brick of the distributed filesystem.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/xattr.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/sz_list.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/sysinfo.h"
#include "lib/storage/volume.h"

namespace {

constexpr char kJoinKey[] = "join_kor_cms";
constexpr char kGlusterIdKey[] = "gluster_id";
constexpr char kRoleKey[] = "role";
constexpr char kBrickName[] = "@brick";
// Role bit of a storage node.
constexpr int kRoleStorageNode = 0x1;

using ListPtr = orva::SzListPtr;

// A key of the distributed-filesystem settings: the read result (length plus one), 0 when
// the file or the key is missing, negative on failure.
int GlusterConfGet(const char *key, char *buf, int size) {
    if (key == nullptr) {
        ORVA_LOG_ERR("Bad Parameter");
        return -1;
    }
    if (OLIBCFileExist(ORVA_GLUSTER_CONF) != 1) return 0;
    return OLIBCFileGetKeyValue(ORVA_GLUSTER_CONF, key, buf, size, 0);
}

// 1 when this node takes part in the distributed filesystem with a role sharing a bit with
// mask, 0 when not, negative on failure.
int GlusterRoleCheck(int mask) {
    if (OLIBCFileCheckKeyValue(ORVA_CURRENT_CONF, kJoinKey, "yes", 0) != 1) return 0;
    char id[64] = "";
    int rc = GlusterConfGet(kGlusterIdKey, id, sizeof id);
    if (rc <= 0) return rc;
    char value[8] = "";
    rc = GlusterConfGet(kRoleKey, value, sizeof value);
    if (rc <= 0) return rc;
    char *end = nullptr;
    const long parsed = strtol(value, &end, 10);
    const int role = end != value && parsed >= 1 && parsed <= 15 ? static_cast<int>(parsed) : 0;
    return role > 0 && (role & mask) != 0 ? 1 : 0;
}

}  // namespace

extern "C" int volume_attribute_get(const char *path, int *out) {
    if (path == nullptr || out == nullptr) {
        ORVA_LOG_ERR("Bad Parameter.");
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    VOL_ROOT root;
    if (volume_path_root_parse(path, &root) != 0) return -1;

    char value[1024 + 1] = "";
    const ssize_t n = getxattr(root.szRoot, ORVA_VOLUME_ATTR_XATTR, value, 1024);
    if (n >= 1) {
        // The stored word carries one trailing byte (its terminator) that is not part of it.
        value[n - 1] = '\0';
        errno = 0;
        char *end = nullptr;
        const long parsed = strtol(value, &end, 10);
        if (end == value || errno == ERANGE || parsed > INT_MAX || parsed < INT_MIN) {
            ORVA_LOG_ERR("Failed to read formatted data from string, errno:[%d], szValue:[%s]",
                         errno, value);
            return -1;
        }
        *out = static_cast<int>(parsed);
        return 0;
    }

    FS_INFO *info = nullptr;
    const int found = FSInfoGet(root.szRoot, &info);
    if (found < 0) {
        ORVA_LOG_ERR("Fail to get file system information of [%s]", root.szRoot);
        return -1;
    }
    *out = info != nullptr ? 1 : 0;
    FSInfoFree(info);
    return 0;
}

extern "C" int volume_is_used_by_glusterfs(const char *path) {
    if (path == nullptr) {
        ORVA_LOG_ERR("Bad Parameter.");
        return -1;
    }
    const int role = GlusterRoleCheck(kRoleStorageNode);
    if (role < 0) {
        ORVA_LOG_ERR("Failed to check storage node of glusterservice.");
        return role;
    }
    if (role == 0) return 0;

    VOL_ROOT root;
    if (volume_path_root_parse(path, &root) != 0) return -1;
    const bool can_hold_brick = root.kind == VOL_KIND_INTERNAL ||
                                (root.kind == VOL_KIND_X && conf_support_dual_head() == 1);
    if (!can_hold_brick) return 0;

    ListPtr list(OLIBCSzListAlloc(0));
    if (!list) {
        ORVA_LOG_ERR("Failed to alloc list.");
        return -1;
    }
    SzList *raw = list.release();
    const int rc = OLIBCFileEnumDir(root.szRoot, kBrickName, &raw, 0);
    list.reset(raw);
    if (rc < 0) return rc;
    // The listing matches names that contain the pattern; only "@brick" itself is a brick.
    for (int i = 0; i < list->count; ++i) {
        const char *name = OLIBCSzListGet(list.get(), i);
        if (name != nullptr && strcmp(name, kBrickName) == 0) return 1;
    }
    return 0;
}
