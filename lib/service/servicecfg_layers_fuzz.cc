// Fuzzes the service configuration's layering on its real files: the base layer, the
// administrator's override and the runtime layer, read through OLIBCServiceCfgConfigInfoGet.
// Runs in a private root (tests/support/fuzz_root.h); the host's files are never touched.
//
// Input: the info-type byte, then the base layer, a NUL, the override, a NUL and the runtime
// layer; a layer the input does not reach has no file.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "lib/core/sz_list.h"
#include "lib/service/service.h"
#include "tests/support/fuzz_root.h"

namespace {

constexpr char kService[] = "fuzzsvc";
constexpr int kTypes[] = {
    OLIBC_SVC_INFO_VOLUME,   OLIBC_SVC_INFO_SHR,      OLIBC_SVC_INFO_UPSTART,
    OLIBC_SVC_INFO_SYSV,     OLIBC_SVC_INFO_REQUIRED, OLIBC_SVC_INFO_CONFLICT,
    OLIBC_SVC_INFO_FIREWALL, OLIBC_SVC_INFO_CUSTOM,   OLIBC_SVC_INFO_REQUEST,
};

std::string LayerPath(int layer) {
    char path[4096];
    if (OLIBCServiceCfgConfigPathGet(layer, kService, path, sizeof path) < 0) __builtin_trap();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    fuzz_support::EnterFuzzRoot(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t pos = 0;
    for (int layer : {OLIBC_SVC_LAYER_BASE, OLIBC_SVC_LAYER_OVERRIDE, OLIBC_SVC_LAYER_RUNTIME}) {
        const std::string path = LayerPath(layer);
        if (pos > rest.size()) {
            (void)unlink(path.c_str());
            continue;
        }
        const size_t nul = rest.find('\0', pos);
        const size_t end = nul == std::string::npos ? rest.size() : nul;
        fuzz_support::WriteFile(path, rest.substr(pos, end - pos));
        pos = end + 1;
    }
    SzList *list = OLIBCSzListAlloc(16);
    if (list == nullptr) __builtin_trap();
    const int rc = OLIBCServiceCfgConfigInfoGet(kService, type, &list);
    if (rc != 0 && rc != -1) __builtin_trap();
    // Every entry handed back is a string.
    for (int i = 0; i < list->count; ++i) {
        if (OLIBCSzListGet(list, i) == nullptr) __builtin_trap();
    }
    OLIBCSzListFree(list);
    return 0;
}
