// Fuzzes the readers of the vault's machine inputs: the kernel's interface count and MAC
// address texts (VaultNetworkDigest) and the processor description of the legacy key.
// VaultProcessorDigest itself reads only the processor's identification instructions, no text.
//
// Input: the interface count text, a NUL, the MAC address text; the whole input is also read
// as a processor description.
#include <sodium.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "updater/hooks/vault_internal.h"

namespace {

FILE *Open(const std::string &text) {
    FILE *f = text.empty() ? fopen("/dev/null", "re")
                           : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) __builtin_trap();
    return f;
}

}  // namespace

// The vault's callers start the library first (UpdateOrvaPKIVaultKey); its guarded memory
// needs it.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (sodium_init() == -1) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t nul = text.find('\0');
    const std::string count = text.substr(0, nul);
    const std::string macs = nul == std::string::npos ? "" : text.substr(nul + 1);
    unsigned char digest[64];
    FILE *c = Open(count);
    FILE *m = Open(macs);
    (void)orva_hooks::NetworkDigestOf(c, m, digest, 16);
    fclose(c);
    fclose(m);
    FILE *p = Open(text);
    if (!orva_hooks::ProcessorTextDigestOf(p, digest, 16)) __builtin_trap();
    fclose(p);
    return 0;
}
