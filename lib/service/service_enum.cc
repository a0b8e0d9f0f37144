// Enumeration of the services: the valid base files are listed, invalid ones leave the base
// directory for the quarantine directory so that they stay invisible until repaired.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/service/service.h"
#include "lib/service/service_internal.h"

namespace {

constexpr char kCfgSuffix[] = ".cfg";
constexpr size_t kCfgSuffixLen = sizeof(kCfgSuffix) - 1;

// A bare ".cfg" also matches, since a length of four is enough.
bool EndsWithCfg(const char *name) {
    size_t len = strlen(name);
    return len >= kCfgSuffixLen && strcmp(name + len - kCfgSuffixLen, kCfgSuffix) == 0;
}

// An existing quarantine directory is accepted. A failed rename is only logged, so the invalid
// file stays where it is and is simply left out of the list.
void Quarantine(const char *path, const char *name) {
    if (mkdir(orva_service::kQuarantineDir, 0755) < 0 && errno != EEXIST) {
        ORVA_LOG_ERR("Failed to mkdir [%s] errno=%d/%m", orva_service::kQuarantineDir, errno);
    }
    char target[4096];
    snprintf(target, sizeof(target), "%s/%s", orva_service::kQuarantineDir, name);
    if (rename(path, target) < 0) {
        ORVA_LOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path, target, errno);
    }
}

}  // namespace

// Results are appended to *ppList without clearing it, and only regular files ending in .cfg are
// considered. Failed pushes are ignored, so the function returns 0 once the directory has been
// read.
extern "C" int OLIBCServiceCfgEnum(SzList **ppList) {
    if (ppList == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    // File names are collected in a private list that is released when names goes out of scope.
    orva_service::ListOwner names(1024);
    if (names.get() == nullptr) {
        return -1;
    }
    if (OLIBCFileEnumDir(orva_service::kBaseDir, nullptr, names.addr(), OLIBC_ENUM_REG) < 0) {
        return -1;
    }
    for (int i = 0; i < names.get()->count; ++i) {
        const char *name = OLIBCSzListGet(names.get(), i);
        if (name == nullptr || !EndsWithCfg(name)) {
            continue;
        }
        // Paths are built in 255 bytes; a name that does not fit would name another file.
        char path[255];
        int len = snprintf(path, sizeof(path), "%s/%s", orva_service::kBaseDir, name);
        if (len < 0 || (size_t)len >= sizeof(path)) {
            continue;
        }
        // Validation has a side effect here: each invalid base file is moved away, so later
        // enumerations no longer see it.
        if (OLIBCServiceCfgValidate(path) == 0) {
            (void)OLIBCSzListPush(ppList, path);
        } else {
            Quarantine(path, name);
        }
    }
    return 0;
}

// This builds on OLIBCServiceCfgEnum, so it quarantines invalid files too. Each name is the path's
// last component without ".cfg"; for example "/usr/orva/etc/orvaservice.d/nfs.cfg" gives "nfs".
extern "C" int OLIBCServiceEnum(SzList **ppList) {
    if (ppList == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva_service::ListOwner paths(512);
    if (paths.get() == nullptr) {
        return -1;
    }
    if (OLIBCServiceCfgEnum(paths.addr()) < 0) {
        return -1;
    }
    for (int i = 0; i < paths.get()->count; ++i) {
        const char *path = OLIBCSzListGet(paths.get(), i);
        if (path == nullptr) {
            continue;
        }
        const char *base = strrchr(path, '/');
        base = base != nullptr ? base + 1 : path;
        size_t len = strlen(base);
        // The suffix is cut by length alone, since every path from OLIBCServiceCfgEnum ends in
        // ".cfg". Names are then limited to 254 characters to fit name.
        len = len >= kCfgSuffixLen ? len - kCfgSuffixLen : 0;
        char name[255];
        if (len > sizeof(name) - 1) {
            len = sizeof(name) - 1;
        }
        memcpy(name, base, len);
        name[len] = '\0';
        (void)OLIBCSzListPush(ppList, name);
    }
    return 0;
}
