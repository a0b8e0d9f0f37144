// Fuzzes the parser of the storage daemon's volume-table rows, and the volume path grammar
// on the mount point it yields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "lib/storage/volume.h"
#include "lib/storage/volume_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    VOL_TAB row;
    if (volume_table_row_parse(line.c_str(), &row) == 0) {
        // The columns are terminated within their fields.
        if (strnlen(row.szDevPath, sizeof row.szDevPath) >= sizeof row.szDevPath) __builtin_trap();
        if (strnlen(row.szMountPath, sizeof row.szMountPath) >= sizeof row.szMountPath) {
            __builtin_trap();
        }
        VOL_PATH vp;
        (void)volume_path_parse(row.szMountPath, &vp);
    }
    VOL_PATH vp;
    (void)volume_path_parse(line.c_str(), &vp);
    VOL_ROOT root;
    if (volume_path_root_parse(line.c_str(), &root) == 0 &&
        strnlen(root.szRoot, sizeof root.szRoot) >= sizeof root.szRoot) {
        __builtin_trap();
    }
    return 0;
}
