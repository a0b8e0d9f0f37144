// libFuzzer target: the ELF reader on any bytes (a patch's updater is outside input).
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "patch/elf_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view file(reinterpret_cast<const char *>(data), size);
    patch::ElfInfo info = patch::ReadElf(file);
    // Every field the readers fill is usable.
    (void)info.Static();
    (void)info.X86_64();
    if (!info.max_glibc.empty()) (void)patch::GlibcVersionLess(info.max_glibc, "GLIBC_2.17");
    return 0;
}
