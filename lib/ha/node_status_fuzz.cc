// Fuzz target: the reader of the cluster's node-status file, which is outside input.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "lib/ha/ha_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (stream == nullptr) {
        return 0;
    }
    int bits = orva_ha::NodeStatusFromStream(stream, "nodeA");
    fclose(stream);
    // Only the six state bits can ever be set.
    if ((bits & ~0x7E) != 0) {
        __builtin_trap();
    }
    return 0;
}
