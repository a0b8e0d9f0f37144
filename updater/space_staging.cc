// The staging decision: unpack the system archive onto the data volume when it has room for
// everything unpacked, otherwise only move the archive there.
#include <stdint.h>
#include <sys/statfs.h>

#include "base/settings.h"
#include "lib/core/log.h"
#include "updater/space.h"
#include "updater/space_internal.h"

extern "C" int UPDTShouldDecompress(const PatchVersionInfo *patch) {
    if (patch == nullptr) return 0;
    int64_t need = UPDTSpaceSatAdd(patch->extract_size_kb, patch->package_extract_size_kb);
    need = UPDTSpaceSatAdd(need, patch->indexdb_extract_size_kb);
    need = UPDTSpaceSatAdd(need, patch->hdpack_extract_size_kb);
    if (need <= 0) {
        ORVA_LOG_ERR("Bad parameters %lld", static_cast<long long>(need));
        return 0;
    }
    struct statfs fs;
    if (statfs(VolumePath, &fs) != 0) {
        ORVA_LOG_ERR("Failed to statfs %s [%m]", VolumePath);
        return 0;
    }
    const unsigned __int128 free_kb =
        static_cast<unsigned __int128>(fs.f_bsize) * fs.f_bavail / 1024;
    const unsigned __int128 required = static_cast<unsigned __int128>(need) + UPDT_SPACE_MARGIN_KB;
    if (free_kb >= required) return 1;
    ORVA_LOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
                 static_cast<unsigned long long>(free_kb));
    return 0;
}
