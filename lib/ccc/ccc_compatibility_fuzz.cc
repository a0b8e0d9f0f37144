// Fuzzes the virtualization cluster's compatibility check on its real files: the system's
// "/etc.defaults/VERSION" and the compatibility override in /tmp. Runs in a private root
// (tests/support/fuzz_root.h); the host's files are never touched.
//
// Input: the VERSION text, a NUL and the override's text; without a NUL there is no override.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "lib/ccc/ccc.h"
#include "tests/support/fuzz_root.h"

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kOverrideFile[] = "/tmp/ccc.compatibility.record.overwrite.qc";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::EnterFuzzRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t nul = text.find('\0');
    fuzz_support::WriteFile(kVersionFile, text.substr(0, nul));
    if (nul == std::string::npos) {
        (void)unlink(kOverrideFile);
    } else {
        fuzz_support::WriteFile(kOverrideFile, text.substr(nul + 1));
    }
    const int rc = CCCCompatibilityCheck();
    // Compatible, unreadable or incompatible.
    if (rc < 0 || rc > 2) __builtin_trap();
    return 0;
}
