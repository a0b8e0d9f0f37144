// Version records and the upgrade-path gate.
#include "base/version.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/progress.h"
#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/storage/sysinfo.h"

namespace {

// The line format given to OLIBCFileSetKeyValue: with key extramsg it produces
// extramsg="<message>" and a newline, as the tests read back.
constexpr char kQuotedLine[] = "%s=\"%s\"\n";

// The last system build that must pass through an intermediate version first.
constexpr int kLastGatedBuild = 7320;

// Passes the array's own length as the buffer size, so no call can give a size that disagrees with
// its buffer. Callers treat a result below 1 as a missing value, except for productversion, which
// fails only below 0.
template <size_t N>
int Read(const char *path, const char *key, char (&value)[N]) {
    return OLIBCFileGetKeyValue(path, key, value, static_cast<int>(N), 0);
}

// Through snprintf, a longer source is cut to N - 1 characters and dst is always terminated.
template <size_t N>
void CopyCut(char (&dst)[N], const char *src) {
    snprintf(dst, N, "%s", src);
}

// A base-10 parse with no error reporting: leading digits count and anything else gives 0, so a
// buildphase of "release" becomes 0 and a build number that is a word fails the later build check.
int32_t Decimal(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }

// Only the last two digits of minor count: 6 and 123 give 623, and 4 and 99 give 499.
int32_t Combined(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

// Checks the combined version before the build: 200 or below names 2.1, up to 402 names 4.3, up to
// 499 names 5.0; from 500 on, a build up to 5564 names 5.2-5565 and any later build names
// 6.0-7321. For example, 6.2 build 7320 gives 6.0-7321.
const char *MinimumVersionMessage(const SystemVersionInfo &system) {
    int v = system.version;
    if (v <= 200) return "Please upgrade to KOR 2.1 first.";
    if (v <= 402) return "Please upgrade to KOR 4.3 first.";
    if (v <= 499) return "Please upgrade to KOR 5.0 first.";
    if (system.build <= 5564) return "Please upgrade to KOR 5.2-5565 first.";
    return "Please upgrade to KOR 6.0-7321 first.";
}

}  // namespace

// Builds both paths as root, a slash and the file name, in 128-byte buffers, and leaves all
// reading and checking to UPDTReadSystemVersion. root is passed on only for its error message.
extern "C" int UPDTGetSystemVersion(const char *root, SystemVersionInfo *info, int *code) {
    if (root == nullptr || info == nullptr || code == nullptr) {
        ORVA_LOG_ERR("bad parameters");
        return -1;
    }
    char info_path[128];
    char version_path[128];
    snprintf(info_path, sizeof info_path, "%s/%s", root, ORVA_DEFAULTS_CONF);
    snprintf(version_path, sizeof version_path, "%s/%s", root, ORVA_VERSION_FILE);
    return UPDTReadSystemVersion(info_path, version_path, root, info, code);
}

// Reads in a fixed order and stops at the first failure: unique (UPDT_ERR_SYSTEM_UNIQUE), then
// majorversion, minorversion, buildphase and buildnumber (UPDT_ERR_SYSTEM_VERSION). os_name falls
// back to "KOR" and productversion to empty. *code is written only on a failure after the
// parameter check.
extern "C" int UPDTReadSystemVersion(const char *info_path, const char *version_path,
                                     const char *root, SystemVersionInfo *info, int *code) {
    if (info_path == nullptr || version_path == nullptr || root == nullptr || info == nullptr ||
        code == nullptr) {
        ORVA_LOG_ERR("bad parameters");
        return -1;
    }
    char unique[129] = "";
    char os_name[9] = "";
    char major[5] = "", minor[5] = "", phase[17] = "", product[33] = "", build[9] = "";
    if (Read(info_path, "unique", unique) < 1) {
        ORVA_LOG_ERR("fail to read company in %s", info_path);
        *code = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    if (Read(info_path, "os_name", os_name) < 1) {
        CopyCut(os_name, "KOR");
    }
    if (Read(version_path, "majorversion", major) < 1) {
        ORVA_LOG_ERR("fail to read major version in %s", version_path);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (Read(version_path, "minorversion", minor) < 1) {
        ORVA_LOG_ERR("fail to read minor version in %s", version_path);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (Read(version_path, "buildphase", phase) < 1) {
        ORVA_LOG_ERR("fail to read buildphase in %s", version_path);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (Read(version_path, "productversion", product) < 0) {
        ORVA_LOG_ERR("fail to read porduct version in %s", version_path);
        product[0] = '\0';
    }
    if (Read(version_path, "buildnumber", build) < 1) {
        ORVA_LOG_ERR("fail to read buildnumber in %s", version_path);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    // info is filled only after every read has succeeded, but before the range check, so a record
    // refused below still leaves its parsed values in info.
    info->major = Decimal(major);
    info->minor = Decimal(minor);
    info->build = Decimal(build);
    info->phase = Decimal(phase);
    info->version = Combined(info->major, info->minor);
    CopyCut(info->unique, unique);
    CopyCut(info->os_name, os_name);
    CopyCut(info->product_version, product);
    // A build of 0 also covers an unparsable number; a combined version of 99 or less means a
    // major below 1, e.g. 0 and 99 give 99.
    if (info->build == 0 || info->version <= 99) {
        ORVA_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major,
                     minor);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

// Follows the same rules as the system record, but sets UPDT_ERR_PATCH_UNIQUE for a missing unique
// and UPDT_ERR_PATCH_VERSION for every other failure, and also reads the four extract sizes.
extern "C" int UPDTGetPatchVersion(const char *dir, PatchVersionInfo *info, int *code) {
    if (dir == nullptr || info == nullptr || code == nullptr) {
        ORVA_LOG_ERR("bad parameters");
        return -1;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, UPDT_PATCH_VERSION_NAME);
    struct stat st;
    // The mask keeps the file-type bits and the owner read bit, so only a regular file with 0400
    // set gives 0x8100. An empty file, a directory or a mode such as 0044 is refused before any
    // key is read.
    if (stat(path, &st) != 0 || st.st_size == 0 || (st.st_mode & 0xF100) != 0x8100) {
        ORVA_LOG_ERR("the file [%s]", path);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char unique[129] = "", product[33] = "";
    char major[5] = "", minor[5] = "", phase[17] = "", build[9] = "";
    char extract[128] = "", package[128] = "", indexdb[128] = "", hdpack[128] = "";
    if (Read(path, "unique", unique) < 1) {
        *code = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }
    // Each required key travels with its buffer's real size and the log message for its failure.
    struct Field {
        const char *key;
        char *value;
        int size;
        const char *failure;
    };
    // Split in two so that productversion, which may be absent, is read between them. A missing
    // key in either list stops with UPDT_ERR_PATCH_VERSION.
    const Field before_product[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
    };
    const Field after_product[] = {
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", package, sizeof package, "Fail to get package size"},
        {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size"},
        {"orvahdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get orvahdpack size"},
    };
    // A generic lambda, so both arrays, of different lengths, share one loop; on the first failing
    // key it logs that row's message, sets *code and returns false.
    auto read_all = [&](const auto &fields) {
        for (const Field &f : fields) {
            if (OLIBCFileGetKeyValue(path, f.key, f.value, f.size, 0) < 1) {
                ORVA_LOG_ERR("%s", f.failure);
                *code = UPDT_ERR_PATCH_VERSION;
                return false;
            }
        }
        return true;
    };
    if (!read_all(before_product)) {
        return -1;
    }
    if (Read(path, "productversion", product) < 0) {
        ORVA_LOG_ERR("Fail to read new product version");
        product[0] = '\0';
    }
    if (!read_all(after_product)) {
        return -1;
    }
    // Nothing reaches info until every key has been read; the sizes are parsed as 64-bit decimals,
    // so "1048576" stays 1048576.
    CopyCut(info->unique, unique);
    CopyCut(info->product_version, product);
    info->major = Decimal(major);
    info->minor = Decimal(minor);
    info->phase = Decimal(phase);
    info->build = Decimal(build);
    info->version = Combined(info->major, info->minor);
    info->extract_size_kb = strtoll(extract, nullptr, 10);
    info->package_extract_size_kb = strtoll(package, nullptr, 10);
    info->indexdb_extract_size_kb = strtoll(indexdb, nullptr, 10);
    info->hdpack_extract_size_kb = strtoll(hdpack, nullptr, 10);
    if (info->build == 0 || info->version <= 99) {
        ORVA_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major,
                     minor);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

// Checks in a fixed order, each with its own code. A major of 1 or below on either side
// (UPDT_ERR_MAJOR) comes first, so such a system is refused before the age gate. *first is set
// only for UPDT_ERR_TOO_OLD, and *code is left untouched on success.
extern "C" int UPDTUpgradePathVerdict(const SystemVersionInfo *system,
                                      const PatchVersionInfo *patch, int network_install,
                                      int same_build_allowed, int *code, const char **first) {
    if (system == nullptr || patch == nullptr || code == nullptr) return -1;
    if (system->major <= 1 || patch->major <= 1) {
        *code = UPDT_ERR_MAJOR;
        return -1;
    }
    // Outside the installation environment, a system build of 7320 or below must pass through an
    // intermediate version first; in the installation environment this gate is skipped.
    if (!network_install && system->build <= kLastGatedBuild) {
        if (first != nullptr) *first = MinimumVersionMessage(*system);
        *code = UPDT_ERR_TOO_OLD;
        return -1;
    }
    // Either flag relaxes the order to admit the same build. System 7321 with patch 7321 is
    // refused with neither flag and accepted with either; a patch build of 7320 is refused even
    // with both.
    const bool newer_enough = (network_install || same_build_allowed)
                                  ? patch->build >= system->build
                                  : patch->build > system->build;
    if (!newer_enough) {
        *code = UPDT_ERR_BUILD_ORDER;
        return -1;
    }
    return 0;
}

// Wraps UPDTUpgradePathVerdict with the side effects, so both give the same result and code. first
// stays null unless the verdict is UPDT_ERR_TOO_OLD.
extern "C" int UPDTCheckUpgradePath(const SystemVersionInfo *system, const PatchVersionInfo *patch,
                                    int network_install, int same_build_allowed, int *code) {
    if (system == nullptr || patch == nullptr || code == nullptr) {
        ORVA_LOG_ERR("bad parameters");
        return -1;
    }
    const char *first = nullptr;
    const int verdict =
        UPDTUpgradePathVerdict(system, patch, network_install, same_build_allowed, code, &first);
    if (verdict != 0 && *code == UPDT_ERR_MAJOR) {
        ORVA_LOG_ERR("orgMajorVersion=%d, patch version: %d", system->major, patch->major);
        return -1;
    }
    if (verdict != 0 && *code == UPDT_ERR_TOO_OLD) {
        ORVA_LOG_ERR("orgKORVersion=%d", system->version);
        // A failed write to the message file is logged but does not change the result.
        if (OLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, first, kQuotedLine) < 0) {
            ORVA_LOG_ERR("Failed to OLIBCFileSetKeyValue" OERR_FMT, OERR_ARGS);
        }
        return -1;
    }
    // Reached both by a build-order refusal and by an accepted path, so the build numbers are
    // logged before the verdict decides.
    ORVA_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", system->build, patch->build);
    if (verdict != 0) return -1;
    char text[1024];
    // A system with a product version logs it with its build, e.g. 7.1.7400; without one, the four
    // numbers are joined, e.g. 7.0.2.7321. The patch always uses its product version.
    if (system->product_version[0] != '\0') {
        snprintf(text, sizeof text, "Upgrade from version %s.%d to version %s.%d",
                 system->product_version, system->build, patch->product_version, patch->build);
    } else {
        snprintf(text, sizeof text, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 system->major, system->minor, system->phase, system->build, patch->product_version,
                 patch->build);
    }
    UPDTLog(text);
    return 0;
}

// Compares at most 128 characters, the whole of a terminated 129-byte unique; both pointers are
// dereferenced, so neither may be null.
extern "C" int UPDTModelSame(const SystemVersionInfo *system, const PatchVersionInfo *patch) {
    return strncmp(system->unique, patch->unique, 128) == 0 ? 1 : 0;
}

extern "C" int UPDTModelMatch(const SystemVersionInfo *system, const PatchVersionInfo *patch) {
    if (UPDTModelSame(system, patch) == 1) {
        return 1;
    }
    // Logged only on a mismatch, with both uniques, so the caller's model error can be traced.
    ORVA_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system->unique, patch->unique);
    return 0;
}
