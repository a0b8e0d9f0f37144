// The readers of what a machine printed on its console: a boot partition's own kernel and RAM
// disk (anything a partition holds may run there) and the guest that reads crash states.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sandbox/vm/boot_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sandbox::vm;
    const std::string console(reinterpret_cast<const char *>(data), size);
    const BootConsole boot = ReadBootConsole(console);
    for (char c : boot.token) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\0' || c == '\'') __builtin_trap();
    }
    if (!boot.panic.empty() && boot.panic.rfind("Kernel panic", 0) != 0) __builtin_trap();
    const size_t count = size % 7;
    const std::vector<GuestRead> reads = ReadGuestConsole(console, count);
    if (reads.size() != count) __builtin_trap();
    for (const GuestRead &r : reads) {
        for (const auto &[name, digest] : r.sha256) {
            if (name.empty() || digest.empty() || digest.find(' ') != std::string::npos) __builtin_trap();
        }
        (void)CompareReads(r, {{"/zImage", "?"}});
    }
    return 0;
}
