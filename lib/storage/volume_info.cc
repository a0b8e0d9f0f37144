// Volume records: the volume table's rows joined with what is mounted at each mount point.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/volume.h"

namespace {

using InfoPtr = std::unique_ptr<VOL_INFO, orva::Releaser<volume_info_list_free>>;

using RowsPtr = std::unique_ptr<VOL_TAB, orva::Releaser<volume_table_free>>;

// Copies at most size - 1 bytes of src and always terminates dst, so size must be at least 1. A
// row path longer than 31 characters is cut to fit the 32-byte VOL_INFO fields.
void CopyCut(char *dst, size_t size, const char *src) {
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Whether a row of an internal or expansion-unit volume is left out under flags.
bool LeftOut(const VOL_TAB *row, int flags) {
    // Only a volume known to hold a brick is left out; a failed check has been logged.
    if ((flags & VOL_INFO_WITH_GLUSTER) == 0 &&
        volume_is_used_by_glusterfs(row->szMountPath) == 1) {
        // Only an answer of exactly 1 leaves the row out. A negative answer from the brick check
        // keeps the volume in the list.
        return true;
    }
    int attribute = 0;
    // A volume whose attribute cannot be read is dropped from the list rather than failing the
    // whole build.
    if (volume_attribute_get(row->szMountPath, &attribute) != 0) {
        ORVA_LOG_ERR("Failed to get volume attribute over [%s]", row->szMountPath);
        return true;
    }
    // For example, attribute 3 has bit 0x2 set and is left out unless flags carries
    // VOL_INFO_WITH_EXCLUDED. Attribute 1, which is also the answer for a mounted root without the
    // xattr, is kept.
    return (attribute & VOL_ATTR_EXCLUDED) != 0 && (flags & VOL_INFO_WITH_EXCLUDED) == 0;
}

// Returns the address of the null link at the end of the list. On an empty list this is head
// itself, so new records land after any records already there.
VOL_INFO **Tail(VOL_INFO **head) {
    while (*head != nullptr) head = &(*head)->next;
    return head;
}

// Enumerates the rows of the locations in mask.
int TableRows(uint32_t mask, RowsPtr *rows) {
    // The filter reads mask only while volume_table_enum runs, so pointing at this parameter is
    // enough.
    VOL_TAB_FILTER filter = {volume_table_location_filter, &mask};
    VOL_TAB *raw = nullptr;
    // On failure *rows is left as it was.
    if (volume_table_enum(&raw, &filter) != 0) return -1;
    rows->reset(raw);
    return 0;
}

// Exchange sort by number; equal numbers keep their order.
void SortByNumber(VOL_INFO **head) {
    // Passes repeat until one makes no swap. For numbers 3,1,2 the first pass gives 1,3,2 and then
    // 1,2,3, and the second pass finds nothing to swap. The strict > keeps equal numbers in their
    // order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (VOL_INFO **link = head; *link != nullptr && (*link)->next != nullptr;
             link = &(*link)->next) {
            // Swaps a and b by relinking through the link that points at a, so the head pointer is
            // updated too when a is first.
            VOL_INFO *a = *link;
            VOL_INFO *b = a->next;
            if (a->number > b->number) {
                a->next = b->next;
                b->next = a;
                *link = b;
                swapped = true;
            }
        }
    }
}

}  // namespace

extern "C" int volume_info_list_build(VOL_INFO **head, const VOL_TAB *rows, int first_only,
                                      int flags) {
    if (head == nullptr) {
        ORVA_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    InfoPtr built;
    for (const VOL_TAB *row = rows; row != nullptr; row = row->next) {
        // The record is allocated before the left-out check; a skipped row frees it when info goes
        // out of scope at continue.
        InfoPtr info(static_cast<VOL_INFO *>(calloc(1, sizeof(VOL_INFO))));
        if (!info) {
            ORVA_LOG_ERR("Fail to allocate. errno=%m");
            OLIBC_ERR_SET(OERR_NOMEM);
            // Returning here frees every record built so far through built, and *head is not
            // touched.
            return -1;
        }
        // Only internal and expansion-unit rows go through the brick and attribute checks;
        // external rows are always kept.
        if ((row->location == VOL_LOC_INTERNAL || row->location == VOL_LOC_EUNIT) &&
            LeftOut(row, flags)) {
            continue;
        }
        VOL_PATH parsed;
        // One unparsable mount path fails the whole call and drops the records already built.
        if (volume_path_parse(row->szMountPath, &parsed) != 1) {
            ORVA_LOG_ERR("Failed to parse volume path: %s", row->szMountPath);
            return -1;
        }
        FS_INFO *raw_fs = nullptr;
        // A failed lookup is treated like an unmounted volume, so the record reports mounted 0,
        // fs_type -1 and no space.
        if (FSInfoGet(row->szMountPath, &raw_fs) < 0) {
            ORVA_LOG_ERR("Failed to get file system information: %s", row->szMountPath);
            raw_fs = nullptr;
        }
        std::unique_ptr<FS_INFO, orva::Releaser<FSInfoFree>> fs(raw_fs);

        info->number = parsed.number;
        info->kind = parsed.kind;
        info->container = row->container;
        info->fs_type = fs ? static_cast<int>(fs->uType) : -1;
        CopyCut(info->szDevPath, sizeof info->szDevPath, row->szDevPath);
        info->mounted = fs ? 1 : 0;
        CopyCut(info->szMountPath, sizeof info->szMountPath, row->szMountPath);
        info->ullAvailBytes = fs ? fs->ullAvailBytes : 0;
        info->ullTotalBytes = fs ? fs->ullTotalBytes : 0;
        info->writable =
            fs && row->status != VOL_STATUS_CRASHED && fs->uState != FS_STATE_RO ? 1 : 0;
        // In front: the finished list runs opposite to the rows.
        info->next = built.release();
        built = std::move(info);
        // first_only stops after the first record actually built; rows left out before it do not
        // count.
        if (first_only) break;
    }
    *Tail(head) = built.release();
    return 0;
}

extern "C" VOL_INFO *volume_mount_vol_info_enum(int first_only, int flags) {
    RowsPtr rows;
    if (TableRows(VOL_LOC_INTERNAL | VOL_LOC_EUNIT, &rows) != 0) {
        ORVA_LOG_ERR("Fail to enum volume table");
        OLIBC_ERR_SET(OERR_VOLTAB_ROW);
        return nullptr;
    }
    VOL_INFO *list = nullptr;
    if (volume_info_list_build(&list, rows.get(), first_only, flags) != 0) {
        ORVA_LOG_ERR("Fail to get vol info list by vol tab list");
        OLIBC_ERR_SET(OERR_VOL_INFO);
        return nullptr;
    }
    // The whole list is sorted, which includes any records whose numbers came from different kind
    // prefixes.
    SortByNumber(&list);
    OLIBC_ERR_SET(0);
    return list;
}

extern "C" VOL_INFO *volume_mount_vol_all_enum(int first_only, int which, int flags) {
    // which 0 is read as internal volumes only.
    if (which == 0) which = VOL_LOC_INTERNAL;
    VOL_INFO *list = nullptr;
    if ((which & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT)) != 0) {
        // If the internal enumeration fails, list stays null and the external volumes are still
        // appended.
        list = volume_mount_vol_info_enum(first_only, flags);
    }
    const uint32_t external = static_cast<uint32_t>(which) & (VOL_LOC_USB | VOL_LOC_ESATA);
    if (external != 0) {
        RowsPtr rows;
        if (TableRows(external, &rows) != 0) {
            ORVA_LOG_ERR("Fail to enum volume table");
            ORVA_LOG_ERR("Fail to enum external volume");
        } else if (volume_info_list_build(&list, rows.get(), first_only, 0) != 0) {
            ORVA_LOG_ERR("Fail to get vol info list by vol tab list");
            ORVA_LOG_ERR("Fail to enum external volume");
        }
    }
    // Failures in the external part are only logged; the caller still gets the internal records.
    return list;
}

extern "C" void volume_info_list_free(VOL_INFO *list) {
    while (list != nullptr) {
        VOL_INFO *next = list->next;
        free(list);
        list = next;
    }
}
