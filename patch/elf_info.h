// What a program file asks of the system that runs it, read from its ELF headers without
// running it: class and machine, the program interpreter, the shared objects it needs, the
// highest C-library symbol version it needs, and the build version an updater carries. The file
// comes from a patch: every offset and count is checked against the file's size.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace patch {

struct ElfInfo {
    bool elf = false;   // starts with the ELF magic
    std::string error;  // why the headers could not be read (empty when they could)
    int elf_class = 0;  // 32 or 64
    bool little_endian = false;
    uint16_t machine = 0;             // e_machine (62: x86-64)
    std::string interpreter;          // PT_INTERP, empty for a static program
    std::vector<std::string> needed;  // DT_NEEDED, in order
    // The highest GLIBC_x.y[.z] among the versions the program needs ("GLIBC_2.36"), or empty.
    std::string max_glibc;
    // The build version the program carries (after the marker below), or empty.
    std::string build_version;

    bool Static() const { return elf && error.empty() && interpreter.empty() && needed.empty(); }
    bool X86_64() const { return elf_class == 64 && little_endian && machine == 62; }
};

// The marker before the version an updater keeps in its file.
inline constexpr char kBuildVersionMarker[] = "ORVA_UPDATER_VERSION=";

ElfInfo ReadElf(std::string_view file);

// Orders C-library version names by their numbers: "GLIBC_2.9" < "GLIBC_2.36".
bool GlibcVersionLess(std::string_view a, std::string_view b);

}  // namespace patch
