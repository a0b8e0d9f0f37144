// Fuzzes the version records on their real files (the patch's "VERSION", the system's
// "/etc.defaults/VERSION" and "/etc.defaults/orvainfo.conf") and the upgrade-path gate on what
// they yield. Runs in a private root (tests/support/fuzz_root.h): the gate's message file and
// update log are written there, never on the host.
//
// Input: a flags byte (network install, same build allowed), then the patch's VERSION, a NUL,
// the system's VERSION, a NUL and the system's settings.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/progress.h"
#include "base/version.h"
#include "tests/support/fuzz_root.h"

namespace {

constexpr char kPatchDir[] = "/fuzz-patch";

std::string Part(const std::string &text, size_t *pos) {
    if (*pos > text.size()) return "";
    const size_t nul = text.find('\0', *pos);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    std::string part = text.substr(*pos, end - *pos);
    *pos = end + 1;
    return part;
}

bool Terminated(const char *field, size_t size) { return memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::EnterFuzzRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int flags = data[0];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t pos = 0;
    fuzz_support::WriteFile(std::string(kPatchDir) + "/VERSION", Part(rest, &pos));
    fuzz_support::WriteFile("/etc.defaults/VERSION", Part(rest, &pos));
    fuzz_support::WriteFile("/etc.defaults/orvainfo.conf", Part(rest, &pos));
    (void)unlink(UPDT_LOG_FILE);  // keeps the private root small over long runs

    PatchVersionInfo patch;
    memset(&patch, 0xA5, sizeof patch);
    int code = 0;
    const int patch_rc = UPDTGetPatchVersion(kPatchDir, &patch, &code);
    if (patch_rc == 0) {
        if (!Terminated(patch.unique, sizeof patch.unique) ||
            !Terminated(patch.product_version, sizeof patch.product_version)) {
            __builtin_trap();
        }
    } else if (code != UPDT_ERR_PATCH_VERSION && code != UPDT_ERR_PATCH_UNIQUE) {
        __builtin_trap();
    }
    SystemVersionInfo system;
    memset(&system, 0xA5, sizeof system);
    code = 0;
    const int system_rc = UPDTGetSystemVersion("/", &system, &code);
    if (system_rc == 0) {
        if (!Terminated(system.unique, sizeof system.unique) ||
            !Terminated(system.os_name, sizeof system.os_name) ||
            !Terminated(system.product_version, sizeof system.product_version)) {
            __builtin_trap();
        }
    } else if (code != UPDT_ERR_SYSTEM_VERSION && code != UPDT_ERR_SYSTEM_UNIQUE) {
        __builtin_trap();
    }
    if (patch_rc == 0 && system_rc == 0) {
        code = 0;
        const int rc = UPDTCheckUpgradePath(&system, &patch, flags & 1, (flags >> 1) & 1, &code);
        if (rc != 0 && code != UPDT_ERR_MAJOR && code != UPDT_ERR_TOO_OLD &&
            code != UPDT_ERR_BUILD_ORDER) {
            __builtin_trap();
        }
        (void)UPDTModelMatch(&system, &patch);
    }
    return 0;
}
