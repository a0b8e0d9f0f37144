// libFuzzer target: the matrix file reader on any bytes (a matrix file comes from outside).
#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string_view>

#include "patch/patch_matrix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        auto rows = patch::ParseMatrix(text, "fuzz/matrix", false);
        // Every row read is whole: a label and both files, rows numbered from 1.
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].row != static_cast<int>(i) + 1 || rows[i].label.empty() ||
                rows[i].system_version.empty() || rows[i].orvainfo.empty())
                __builtin_trap();
        }
    } catch (const std::runtime_error &) {
    }
    return 0;
}
