// The patch files that the migration backup copies, and its estimate of the room they take.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "lib/cksum/cksum.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "updater/cleanup.h"
#include "updater/space.h"

namespace {

// Names in the patch directory that the migration backup does not copy, and the one directory
// it does.
constexpr const char *kNotBackedUp[] = {
    "hda1.tgz",      "indexdb.txz",  "orvahdpack_img.txz",
    CKSUM_LIST_NAME, "Orvatech.sig", "RedBoot.msys",
};
constexpr char kBackedUpDir[] = UPDT_FIRMWARE_TOOL;

}  // namespace

extern "C" int UPDTGetPatchFileNames(const char *dir, char (*rows)[UPDT_PATH_ROW_SIZE],
                                     int capacity, int *count) {
    if (dir == nullptr || rows == nullptr || count == nullptr || capacity <= 0) {
        ORVA_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    orva::UniqueDir d(opendir(dir));
    if (!d) {
        ORVA_LOG_ERR("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    while (const struct dirent *e = readdir(d.get())) {
        bool take = false;
        if (e->d_type == DT_REG) {
            take = true;
            for (const char *name : kNotBackedUp) {
                if (strcmp(e->d_name, name) == 0) take = false;
            }
        } else if (e->d_type == DT_DIR) {
            take = strcmp(e->d_name, kBackedUpDir) == 0;
        }
        if (!take) continue;
        // Only whole rows are used: a partial row at the end could not hold a long name.
        if ((static_cast<int64_t>(*count) + 1) * UPDT_PATH_ROW_SIZE > capacity) {
            ORVA_LOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        snprintf(rows[*count], UPDT_PATH_ROW_SIZE, "%s", e->d_name);
        ++*count;
    }
    return 0;
}

extern "C" void UPDTMigrationBackupEstimate(const char *dir, uint64_t free_bytes) {
    static constexpr int kRows = 32;
    char rows[kRows][UPDT_PATH_ROW_SIZE] = {};
    int count = 0;
    if (dir == nullptr || UPDTGetPatchFileNames(dir, rows, sizeof rows, &count) != 0) return;
    __int128 left = free_bytes;
    for (int i = 0; i < count; ++i) {
        const std::string path = std::string(dir) + "/" + rows[i];
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            ORVA_LOG_ERR("can't stat file %s", rows[i]);
            break;
        }
        left -= static_cast<__int128>(st.st_blocks) * 512;
    }
    if (left < 0) ORVA_LOG_ERR("not enough space.");
}
