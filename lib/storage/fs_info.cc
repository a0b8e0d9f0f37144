// Mounted-filesystem records from the kernel's mount table and statfs.
#include "lib/storage/fs_info.h"

#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/storage/fs_info_internal.h"

namespace {

using MountTable = std::unique_ptr<FILE, orva::Releaser<endmntent>>;

using FsInfoPtr = std::unique_ptr<FS_INFO, orva::Releaser<FSInfoFree>>;

// Union layers show their branches' files; they are never a volume of their own.
bool Skipped(const struct mntent &m) { return strcmp(m.mnt_type, "aufs") == 0; }

struct NameCode {
    const char *name;
    uint32_t code;
};
// Type names that decide before the magic number (fuse types all share one magic number).
constexpr NameCode kByName[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {"fuse.orvahbkpvfs", FS_TYPE_HBKPVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
    {"fuse.orvadedup-fused", FS_TYPE_DEDUP},
};

struct MagicCode {
    uint64_t magic;
    uint32_t code;
};
// Looked up only when the type name is not in kByName, and matched against the low 32 bits of
// statfs's f_type; several magics share one code.
constexpr MagicCode kByMagic[] = {
    {0x5346544E, FS_TYPE_NTFS},  {0x15013346, FS_TYPE_UDF},   {0x61756673, FS_TYPE_AUFS},
    {0xFE534D42, FS_TYPE_CIFS},  {0xFF534D42, FS_TYPE_CIFS},  {0x9123683E, FS_TYPE_BTRFS},
    {0x24051905, FS_TYPE_UBIFS}, {0x2011BAB0, FS_TYPE_EXFAT}, {0x6969, FS_TYPE_NFS},
    {0xEF53, FS_TYPE_EXT3},      {0x01021994, FS_TYPE_EXT3},  {0x9660, FS_TYPE_ISO9660},
    {0x482B, FS_TYPE_HFSPLUS},   {0x4D44, FS_TYPE_VFAT},
};

// snprintf always terminates, so a text longer than FS_INFO_PATH_SIZE - 1 is stored cut.
void CopyCut(char (&out)[FS_INFO_PATH_SIZE], const char *text) {
    snprintf(out, sizeof out, "%s", text);
}

// The owner of the slot array and the records in it until they are handed out.
class Slots {
  public:
    // calloc leaves every slot null, which InfoFromTable takes as not filled yet; a failed calloc
    // shows as a null get().
    explicit Slots(size_t n)
        : n_(n), slots_(static_cast<FS_INFO **>(calloc(n, sizeof(FS_INFO *)))) {}
    // Frees every record still held and then the array; after release() it does nothing.
    ~Slots() {
        if (slots_ == nullptr) return;
        for (size_t i = 0; i < n_; ++i) FSInfoFree(slots_[i]);
        free(slots_);
    }
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;
    FS_INFO **get() const { return slots_; }
    FS_INFO **release() {
        FS_INFO **out = slots_;
        slots_ = nullptr;
        return out;
    }

  private:
    size_t n_;
    FS_INFO **slots_;
};

}  // namespace

namespace orva::fs {

bool CodeByName(const char *type, uint32_t *code) {
    for (const NameCode &row : kByName) {
        if (strcmp(type, row.name) == 0) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

bool CodeByMagic(uint64_t magic, uint32_t *code) {
    for (const MagicCode &row : kByMagic) {
        if (magic == row.magic) {
            *code = row.code;
            return true;
        }
    }
    return false;
}

// Read-only when the options begin with "ro" or contain "corrupt" anywhere: "ro,noatime" and
// "rw,corrupt" give FS_STATE_RO, while "rw,relatime" gives FS_STATE_RW.
uint32_t StateOf(const char *options) {
    return strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt") != nullptr ? FS_STATE_RO
                                                                                   : FS_STATE_RW;
}

}  // namespace orva::fs

using orva::fs::CodeByMagic;
using orva::fs::CodeByName;
using orva::fs::StateOf;

extern "C" void FSInfoFree(FS_INFO *info) { free(info); }

// Returns a static string that must not be freed; any code without a case gives nullptr.
extern "C" const char *FSTypeName(uint32_t type) {
    switch (type) {
        case FS_TYPE_VFAT:
            return "vfat";
        case FS_TYPE_EXT3:
            return "ext3";
        case FS_TYPE_EXT4:
            return "ext4";
        case FS_TYPE_BTRFS:
            return "btrfs";
        case FS_TYPE_NTFS:
            return "ntfs";
        case FS_TYPE_CIFS:
            return "cifs";
        case FS_TYPE_HFSPLUS:
            return "hfsplus";
        case FS_TYPE_ISO9660:
            return "iso9660";
        case FS_TYPE_UDF:
            return "udf";
        case FS_TYPE_GLUSTERFS:
            return "glusterfs";
        case FS_TYPE_UBIFS:
            return "ubifs";
        case FS_TYPE_GVFS:
            return "gvfs";
        case FS_TYPE_NFS:
            return "nfs";
        case FS_TYPE_EXFAT:
            return "exfat";
        case FS_TYPE_EXT2:
            return "ext2";
        case FS_TYPE_HBKPVFS:
            return "fuse.orvahbkpvfs";
        case FS_TYPE_DEDUP:
            return "fuse.orvadedup-fused";
        default:
            return nullptr;
    }
}

namespace orva::fs {

// Returns an array of max(n, 1) slots in which slot i holds the record for paths[i], or null when
// that path was not mounted, its statfs failed or its kind is unknown. The return value counts the
// filled slots, and the caller owns the array and its records. With an empty list no entry is
// read, and one null slot comes back with 0.
int InfoFromTable(FILE *table, const SzList *paths, FS_INFO ***prgpFSInfo) {
    const int n = paths->count;
    Slots slots(n > 0 ? n : 1);
    if (slots.get() == nullptr) {
        ORVA_LOG_ERR("Failed to calloc for FS_INFO pointer array");
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    int found = 0;
    int cursor = 0;
    struct mntent entry;
    char strings[4096];
    while (n > 0 && getmntent_r(table, &entry, strings, sizeof strings) != nullptr) {
        if (Skipped(entry)) continue;
        // Mount entries tend to come in the order of the requested paths, so the search starts
        // where the last match was.
        int slot = -1;
        // With paths [a, b, c] and entries a then b, a matches at cursor 0 and the cursor stays
        // there; b first tries the filled slot 0, then the cursor moves to 1 and matches. Each
        // slot is filled at most once, so duplicate paths take successive mounts on the same
        // directory.
        for (int tried = 0; tried < n; ++tried) {
            const int i = cursor % n;
            const char *path = OLIBCSzListGet(paths, i);
            if (slots.get()[i] == nullptr && path != nullptr && strcmp(path, entry.mnt_dir) == 0) {
                slot = i;
                break;
            }
            ++cursor;
        }
        if (slot < 0) continue;
        const char *path = OLIBCSzListGet(paths, slot);
        FsInfoPtr info(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
        if (!info) {
            ORVA_LOG_ERR("Failed to calloc for %s", path);
            OLIBC_ERR_SET(OERR_NOMEM);
            // Returning here lets Slots free the records made so far, and *prgpFSInfo is left
            // untouched.
            return -1;
        }
        CopyCut(info->szMountPath, path);
        CopyCut(info->szDevice, entry.mnt_fsname);
        info->uState = StateOf(entry.mnt_opts);
        uint32_t code = 0;
        const bool named = CodeByName(entry.mnt_type, &code);
        struct statfs st;
        if (statfs(path, &st) != 0) {
            ORVA_LOG_ERR("Failed to statfs %s", path);
            // FsInfoPtr drops the record and the slot stays null, so a later entry on the same
            // directory can still fill it.
            continue;
        }
        // The block size is widened before the multiply so large volumes do not overflow: f_bsize
        // 4096 times 1000 available blocks gives 4096000 bytes.
        info->ullAvailBytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        info->ullTotalBytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
        info->ullFreeInodes = st.f_ffree;
        info->ullTotalInodes = st.f_files;
        // The mask keeps the low 32 bits, so a magic such as 0xFE534D42 still matches when a
        // signed 32-bit f_type sign-extended in the cast.
        if (!named && !CodeByMagic(static_cast<uint64_t>(st.f_type) & 0xFFFFFFFFu, &code)) {
            continue;  // a filesystem of no known kind is not reported
        }
        info->uType = code;
        slots.get()[slot] = info.release();
        ++found;
    }
    *prgpFSInfo = slots.release();
    return found;
}

}  // namespace orva::fs

// On any failure this returns -1 with *prgpFSInfo null; otherwise it returns InfoFromTable's count
// and array.
extern "C" int FSInfoGetAll(const SzList *paths, FS_INFO ***prgpFSInfo) {
    if (paths == nullptr || prgpFSInfo == nullptr) {
        ORVA_LOG_ERR("null input found in FSInfoGetAll()");
        if (prgpFSInfo != nullptr) *prgpFSInfo = nullptr;
        return -1;
    }
    *prgpFSInfo = nullptr;
    MountTable table(setmntent(ORVA_MOUNT_TABLE, "re"));
    if (!table) {
        ORVA_LOG_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    return orva::fs::InfoFromTable(table.get(), paths, prgpFSInfo);
}

// Asks for one path and returns 1 with the record in *ppFSInfo, 0 with *ppFSInfo null when the
// path is not a reported mount, or -1 on failure.
extern "C" int FSInfoGet(const char *path, FS_INFO **ppFSInfo) {
    if (path == nullptr || ppFSInfo == nullptr) {
        ORVA_LOG_ERR("bad parameter");
        return -1;
    }
    *ppFSInfo = nullptr;
    SzList *list = OLIBCSzListAlloc(512);
    if (list == nullptr) return -1;
    if (OLIBCSzListPush(&list, path) < 0) {
        OLIBCSzListFree(list);
        return -1;
    }
    FS_INFO **slots = nullptr;
    const int found = FSInfoGetAll(list, &slots);
    OLIBCSzListFree(list);
    // slots stays null only when FSInfoGetAll failed, so found is -1 here.
    if (slots == nullptr) {
        ORVA_LOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
        return found;
    }
    *ppFSInfo = slots[0];
    free(slots);
    return found;
}

// 0 comes back both for a failed statfs and for a volume with no space available, so callers
// cannot tell the two apart.
extern "C" uint64_t fs_get_fs_avail_size(const char *path) {
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}

// Appends the mount directories that pass the filter to *ppList without clearing it; on a failed
// push it returns -1 and leaves the entries already pushed in the list.
extern "C" int fs_path_enum(SzList **ppList, const FS_PATH_FILTER *filter) {
    if (ppList == nullptr || *ppList == nullptr) {
        ORVA_SYSLOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    MountTable table(setmntent(ORVA_MOUNT_TABLE, "re"));
    if (!table) {
        ORVA_SYSLOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const char *prefix = filter != nullptr ? filter->szPrefix : nullptr;
    const int flags = filter != nullptr ? filter->flags : 0;
    struct mntent entry;
    char strings[4096];
    while (getmntent_r(table.get(), &entry, strings, sizeof strings) != nullptr) {
        if (Skipped(entry)) continue;
        // The prefix test is textual: prefix "/volume1" also takes "/volume10".
        if (prefix != nullptr && strncmp(entry.mnt_dir, prefix, strlen(prefix)) != 0) continue;
        // With flags 0 every entry passes; otherwise an entry is kept when its options begin with
        // "rw" and FS_ENUM_RW is set, or begin with "ro" and FS_ENUM_RO is set.
        if (flags != 0) {
            const bool rw = strncmp(entry.mnt_opts, "rw", 2) == 0 && (flags & FS_ENUM_RW);
            const bool ro = strncmp(entry.mnt_opts, "ro", 2) == 0 && (flags & FS_ENUM_RO);
            if (!rw && !ro) continue;
        }
        // A list that cannot take a mount directory would make the answer silently short.
        if (OLIBCSzListPush(ppList, entry.mnt_dir) < 0) return -1;
    }
    return 0;
}
