// Fuzzes the readers of the GRUB generation and the BIOS version line: any text gives a
// value in range or a refusal, and the caller's output is untouched on a refusal.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "boot/firmware_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both readers take C strings: the text up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    int generation = firmware_text::GrubGenerationParse(text.c_str());
    if (generation != 0 && (generation < firmware_text::kGrubGenerationMin ||
                            generation > firmware_text::kGrubGenerationMax))
        abort();
    int version = -12345;
    if (firmware_text::BiosVersionParse(text.c_str(), &version)) {
        if (version < 0 || version > firmware_text::kBiosVersionMax) abort();
    } else if (version != -12345) {
        abort();
    }
    return 0;
}
