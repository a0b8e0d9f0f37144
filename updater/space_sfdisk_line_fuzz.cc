// Fuzzes the parser of the partition tool's output line.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "updater/space_internal.h"

// Success with any negative field would mean the overflow bound let a 64-bit value wrap past
// INT64_MAX.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    int64_t start = 0, sectors = 0, id = 0;
    if (space_sfdisk_line_parse(line.c_str(), &start, &sectors, &id) == 0 &&
        (start < 0 || sectors < 0 || id < 0)) {
        __builtin_trap();
    }
    return 0;
}
