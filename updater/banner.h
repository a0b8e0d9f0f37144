// The banner line of the usage text.
#pragma once

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the banner line (two fixed texts around the build year) and a newline.
// Nothing is written when the build date has no year.
void UPDTBannerWrite(FILE *out);

// Copies the last word of a compiler build date ("Dec 12 2026") into year (16 bytes).
// Returns 0, or -1 when the date holds no space within its first 16 characters.
int UPDTBannerYear(const char *build_date, char year[16]);

#ifdef __cplusplus
}
#endif
