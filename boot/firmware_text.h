// Numbers in the version texts of the boot loader and the BIOS: the GRUB generation of a
// patch or factory partition ("GRUB_VERSION" of "GRUB_VER") and the BIOS version the firmware
// reports. Both come from outside the program. Not part of the family's interface.
#pragma once

namespace firmware_text {

// A GRUB generation lies in 1..99.
inline constexpr int kGrubGenerationMin = 1;
inline constexpr int kGrubGenerationMax = 99;
inline constexpr int kBiosVersionMax = 100;

// The generation in text read as a decimal number (leading white space and a sign allowed,
// the first non-digit ends it), or 0 when that number lies outside 1..99.
[[nodiscard]] int GrubGenerationParse(const char *text);

// The version in the firmware's version line: its first three characters name the series,
// the decimal number after them is the version. True with the version in 0..100; false for
// a number outside it. A line too short to hold a number reads as version 0.
[[nodiscard]] bool BiosVersionParse(const char *line, int *version);

}  // namespace firmware_text
