// Fuzzes the readers of the cluster tool's answers that the peer-handler hooks
// (NotifyPeerUpdatePrepare, InstallPeerPatchCheckHandler) act on: the health word, the peer's
// name and its address. Each stays within its buffer and is terminated there.
//
// Input: the three answers separated by NUL bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "updater/hooks/updater_hook_internal.h"

namespace {

template <size_t N, typename Reader>
void Check(const std::string &answer, Reader read) {
    // fmemopen refuses an empty buffer; /dev/null stands for a tool that printed nothing.
    FILE *f = answer.empty() ? fopen("/dev/null", "re")
                             : fmemopen(const_cast<char *>(answer.data()), answer.size(), "r");
    if (f == nullptr) __builtin_trap();
    char buf[N];
    memset(buf, 'x', sizeof buf);
    if (read(f, buf) && memchr(buf, '\0', sizeof buf) == nullptr) __builtin_trap();
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t pos = 0;
    for (std::string &part : parts) {
        if (pos > text.size()) break;
        const size_t nul = text.find('\0', pos);
        const size_t end = nul == std::string::npos ? text.size() : nul;
        part = text.substr(pos, end - pos);
        pos = end + 1;
    }
    Check<64>(parts[0], [](FILE *f, char(&b)[64]) { return orva_hooks::ReadHaStatus(f, b); });
    Check<1024>(parts[1], [](FILE *f, char(&b)[1024]) { return orva_hooks::ReadRemoteName(f, b); });
    Check<1024>(parts[2],
                [](FILE *f, char(&b)[1024]) { return orva_hooks::ReadRemoteAddress(f, b); });
    return 0;
}
