// Fuzzes the cluster-configuration lookup on its real files: the package's "ha.conf" and the
// value cache in /tmp, both written by other programs. Runs in a private root
// (tests/support/fuzz_root.h); the host's files are never touched.
//
// Input: the type byte, the index byte, the buffer-size byte, then the cache text, a NUL and
// the configuration text. Without a NUL there is no cache file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/ha/ha.h"
#include "lib/ha/ha_internal.h"
#include "tests/support/fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::EnterFuzzRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    // Types past the table and indexes past 11 are refused; keep a few of them reachable.
    const int type = data[0] % 44;
    const int idx = static_cast<int>(data[1] % 14) - 1;
    const int buf_size = data[2] + 1;
    const std::string rest(reinterpret_cast<const char *>(data + 3), size - 3);
    const size_t nul = rest.find('\0');
    if (nul == std::string::npos) {
        (void)unlink(orva_ha::kConfCache);
        fuzz_support::WriteFile(orva_ha::kConfFile, rest);
    } else {
        fuzz_support::WriteFile(orva_ha::kConfCache, rest.substr(0, nul));
        fuzz_support::WriteFile(orva_ha::kConfFile, rest.substr(nul + 1));
    }
    // An exact-size heap buffer lets the address sanitizer see any overrun.
    std::vector<char> buf(static_cast<size_t>(buf_size), 'x');
    const int rc = HAConfGet(type, idx, buf.data(), buf_size);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == 0 && memchr(buf.data(), '\0', buf.size()) == nullptr) __builtin_trap();
    return 0;
}
