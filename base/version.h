// Version records of the installed system and of the patch, and the upgrade-path gate.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes written to the callers' error-code argument (they become exit statuses).
enum {
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYSTEM_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_ORDER = 10,
    UPDT_ERR_MODEL = 12,
    UPDT_ERR_MAJOR = 13,
    UPDT_ERR_TOO_OLD = 20,
};

typedef struct SystemVersionInfo {
    int32_t major;
    int32_t minor;
    int32_t version;  // major * 100 + minor % 100
    int32_t build;
    int32_t phase;
    char product_version[33];
    char unique[129];
    char os_name[9];
} SystemVersionInfo;

typedef struct PatchVersionInfo {
    char unique[129];
    char product_version[33];
    int32_t major;
    int32_t minor;
    int32_t phase;
    int32_t build;
    int32_t version;  // major * 100 + minor % 100
    int64_t extract_size_kb;
    int64_t package_extract_size_kb;
    int64_t indexdb_extract_size_kb;
    int64_t hdpack_extract_size_kb;
} PatchVersionInfo;

// Reads the installed system under root ("/" or "/tmpRoot"). 0, or -1 with *code 6 or 8.
[[nodiscard]] int UPDTGetSystemVersion(const char *root, SystemVersionInfo *info, int *code);

// UPDTGetSystemVersion on the two files wherever they lie (the orvainfo.conf and VERSION of an
// installed system), `root` naming the system in the message of an invalid record. The host
// tools read an installed system kept beside a patch with it.
[[nodiscard]] int UPDTReadSystemVersion(const char *info_path, const char *version_path,
                                        const char *root, SystemVersionInfo *info, int *code);

// The version file's name in a patch (and on the boot partition, which gets a copy).
#define UPDT_PATCH_VERSION_NAME "VERSION"

// Reads UPDT_PATCH_VERSION_NAME of the patch directory. 0, or -1 with *code 7 or 9.
[[nodiscard]] int UPDTGetPatchVersion(const char *dir, PatchVersionInfo *info, int *code);

// 0 when the patch may be installed over the system; -1 with *code 10, 13 or 20. A system too
// old for a direct upgrade leaves the version to install first under "extramsg" in the
// message file; an accepted path is recorded in the update log.
[[nodiscard]] int UPDTCheckUpgradePath(const SystemVersionInfo *system,
                                       const PatchVersionInfo *patch, int network_install,
                                       int same_build_allowed, int *code);

// The decision of UPDTCheckUpgradePath alone: no system log, no message file, no update log.
// 0, or -1 with *code 10, 13 or 20; for 20, *first (when not null) is the user message naming
// the version to install first. The host tools ask it what the program would answer.
[[nodiscard]] int UPDTUpgradePathVerdict(const SystemVersionInfo *system,
                                         const PatchVersionInfo *patch, int network_install,
                                         int same_build_allowed, int *code, const char **first);

// The model match: 1 when both records name the same model (first 128 characters of
// "unique"); otherwise logs both and returns 0 (callers fail with UPDT_ERR_MODEL).
[[nodiscard]] int UPDTModelMatch(const SystemVersionInfo *system, const PatchVersionInfo *patch);
// The comparison of UPDTModelMatch without its log line: 1 when the models are the same.
[[nodiscard]] int UPDTModelSame(const SystemVersionInfo *system, const PatchVersionInfo *patch);

#ifdef __cplusplus
}
#endif
