// Pieces of the space checks shared by their source files, and reached directly by the unit
// tests and the fuzz target.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // Added to every required size (KB) before it is compared with a capacity.
    UPDT_SPACE_MARGIN_KB = 10240,
};

// The three leading fields of a partition line of the partition tool: start sector and size
// in sectors (decimal) and the type id (hexadecimal), separated by spaces or tabs. 0, or -1
// when a field is missing, is not a number or does not fit in 63 bits; the outputs are then
// left alone.
[[nodiscard]] int space_sfdisk_line_parse(const char *line, int64_t *start, int64_t *size,
                                          int64_t *type_id);

#ifdef __cplusplus
}

// a + b, held at the int64_t limits instead of overflowing (sizes come from the patch's
// record).
inline int64_t UPDTSpaceSatAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
#endif
