// What the patch's program needs that an appliance does not have: read from its ELF headers
// (the program interpreter and the shared objects its dynamic section names), without running
// it. The static build needs nothing; the normal build needs this machine's C library.
#include <string>
#include <vector>

#include "patch/elf_info.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/simulate/simulate.h"

namespace simulate {

std::vector<std::string> ProgramNeeds(const std::string &path) {
    bool exists = false;
    const std::string data = sandbox::HostFileText(path, &exists);
    if (!exists) throw SetupError(path + ": cannot be read");
    // A script names its interpreter on its first line: the appliance's shell runs it.
    if (data.compare(0, 2, "#!") == 0) return {};
    const patch::ElfInfo elf = patch::ReadElf(data);
    if (!elf.elf || elf.elf_class != 64)
        throw SetupError(path + ": neither a script nor a 64-bit ELF program");
    if (!elf.error.empty()) throw SetupError(path + ": " + elf.error);
    std::vector<std::string> needs;
    if (!elf.interpreter.empty()) needs.push_back(elf.interpreter);
    needs.insert(needs.end(), elf.needed.begin(), elf.needed.end());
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
