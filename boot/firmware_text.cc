// Numbers in the version texts of the boot loader and the BIOS.
#include "boot/firmware_text.h"

#include <stdlib.h>
#include <string.h>

namespace firmware_text {
namespace {

// The first characters of the BIOS version text name the vendor's series, not the number.
constexpr size_t kBiosSeriesLength = 3;

}  // namespace

int GrubGenerationParse(const char *text) {
    long value = strtol(text, nullptr, 10);
    return value >= kGrubGenerationMin && value <= kGrubGenerationMax ? static_cast<int>(value) : 0;
}

bool BiosVersionParse(const char *line, int *version) {
    const char *digits =
        strnlen(line, kBiosSeriesLength) == kBiosSeriesLength ? line + kBiosSeriesLength : "";
    long value = strtol(digits, nullptr, 10);
    if (value < 0 || value > kBiosVersionMax) return false;
    *version = static_cast<int>(value);
    return true;
}

}  // namespace firmware_text
