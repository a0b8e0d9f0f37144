// What the patch's program needs that an appliance does not have: read from its ELF headers
// (the program interpreter and the shared objects its dynamic section names), without running
// it. The static build needs nothing; the normal build needs this machine's C library.
#include <elf.h>

#include <cstring>
#include <string>
#include <vector>

#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {
namespace {

template <typename T>
bool At(const std::string &data, uint64_t offset, T *out) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    std::memcpy(out, data.data() + offset, sizeof(T));
    return true;
}

std::string CString(const std::string &data, uint64_t offset) {
    if (offset >= data.size()) return "";
    const size_t end = data.find('\0', offset);
    return data.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
}

}  // namespace

std::vector<std::string> ProgramNeeds(const std::string &path) {
    bool exists = false;
    const std::string data = sandbox::HostFileText(path, &exists);
    if (!exists) throw SetupError(path + ": cannot be read");
    // A script names its interpreter on its first line: the appliance's shell runs it.
    if (data.compare(0, 2, "#!") == 0) return {};
    Elf64_Ehdr eh{};
    if (!At(data, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        throw SetupError(path + ": neither a script nor a 64-bit ELF program");
    std::vector<Elf64_Phdr> loads;
    std::string interpreter;
    Elf64_Phdr dynamic{};
    bool has_dynamic = false;
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!At(data, eh.e_phoff + uint64_t{i} * sizeof ph, &ph))
            throw SetupError(path + ": truncated ELF program headers");
        if (ph.p_type == PT_INTERP) interpreter = CString(data, ph.p_offset);
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
        if (ph.p_type == PT_DYNAMIC) {
            dynamic = ph;
            has_dynamic = true;
        }
    }
    std::vector<std::string> needs;
    if (!interpreter.empty()) needs.push_back(interpreter);
    if (!has_dynamic) return needs;
    // The string table is named by its address: the load segment holding it gives its offset.
    uint64_t strtab = 0;
    std::vector<uint64_t> needed;
    for (uint64_t off = dynamic.p_offset;
         off + sizeof(Elf64_Dyn) <= dynamic.p_offset + dynamic.p_filesz; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d{};
        if (!At(data, off, &d) || d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    }
    for (const Elf64_Phdr &l : loads) {
        if (strtab < l.p_vaddr || strtab >= l.p_vaddr + l.p_filesz) continue;
        for (uint64_t n : needed)
            needs.push_back(CString(data, strtab - l.p_vaddr + l.p_offset + n));
        break;
    }
    return needs;
}

std::string CannotStartText(const std::vector<std::string> &needs) {
    if (needs.empty()) return "";
    std::string t = "the program cannot start: it needs";
    for (size_t i = 0; i < needs.size(); ++i) t += (i ? ", " : " ") + needs[i];
    return t +
           " (an appliance has no shared objects: the patch must carry the static build, "
           "/usr/lib/orva-updater/updater)";
}

}  // namespace simulate
