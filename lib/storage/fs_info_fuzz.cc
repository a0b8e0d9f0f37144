// Fuzzes the mount-table reader behind FSInfoGetAll: any table text yields at most one record
// per requested path, each with terminated strings and a known type. The paths requested are
// real directories (statfs runs on them) and a missing one; "/" is asked for twice.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/core/sz_list.h"
#include "lib/storage/fs_info.h"
#include "lib/storage/fs_info_internal.h"

namespace {

constexpr const char *kPaths[] = {"/", "/proc", "/dev", "/fuzz-missing", "/sys", "/"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;  // fmemopen refuses an empty buffer
    SzList *paths = OLIBCSzListAlloc(512);
    if (paths == nullptr) __builtin_trap();
    for (const char *p : kPaths) {
        if (OLIBCSzListPush(&paths, p) < 0) __builtin_trap();
    }
    FILE *table = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (table == nullptr) __builtin_trap();
    FS_INFO **slots = nullptr;
    const int found = orva::fs::InfoFromTable(table, paths, &slots);
    fclose(table);
    const int n = paths->count;
    if (found < 0 || found > n || slots == nullptr) __builtin_trap();
    int present = 0;
    for (int i = 0; i < n; ++i) {
        FS_INFO *info = slots[i];
        if (info == nullptr) continue;
        ++present;
        if (strcmp(info->szMountPath, OLIBCSzListGet(paths, i)) != 0) __builtin_trap();
        if (memchr(info->szDevice, '\0', sizeof info->szDevice) == nullptr) __builtin_trap();
        if (FSTypeName(info->uType) == nullptr) __builtin_trap();
        FSInfoFree(info);
    }
    if (present != found) __builtin_trap();
    free(slots);
    OLIBCSzListFree(paths);
    return 0;
}
