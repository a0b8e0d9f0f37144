// Text helpers: tokenising, trimming, splitting into string lists, and case-insensitive
// comparison and upper-casing of UTF-8 and UTF-16 text (through ICU's root locale).
//
// White space for the trimming routines is space, TAB, LF and CR only.
#pragma once

#include <uchar.h>

#include "lib/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

struct UCollator;

// strsep that skips empty tokens: the next non-empty token, or null.
char *OLIBCStrSepNonEmpty(char **cursor, const char *delims);
// Removes leading and trailing white space, then one pair of enclosing double quotes.
// The result goes to dst, or to the start of src when dst is null or equal to src. A dst
// lying inside src after its first byte is rejected. Returns the result's length or -1.
[[nodiscard]] int OLIBCStrTrimSpace(char *src, char *dst);
// Removes the characters of set (default " \t\n\r") from both ends; quotes are kept.
[[nodiscard]] int OLIBCStrTrim(char *src, char *dst, const char *set);
// Appends the non-empty tokens of str to *list. Returns how many were appended, or -1.
[[nodiscard]] int OLIBCStrTok(const char *str, const char *delims, SzList **list);
// As OLIBCStrTok, but empty tokens are appended as empty strings.
[[nodiscard]] int OLIBCStrSep(const char *str, const char *delims, SzList **list);
// Splits key=value at the first "=" and appends the trimmed key and value. 0 or -1.
[[nodiscard]] int OLIBCStrSepPair(const char *line, SzList **list);

// The root-locale collator, opened on first use and kept for the process; null with
// OERR_OPEN (a later call tries again).
struct UCollator *OLIBCUnicodeOpenCollator(void);
// -1, 0 or 1 as a sorts before, equal to or after b ignoring case; -2 on failure.
[[nodiscard]] int OLIBCUtf8StrCaseCmp(const char *a, const char *b);
// Upper-cases src into the heap buffer *dst of capacity units, growing it (realloc) when
// the result does not fit. Returns the result's length in units, or -1.
[[nodiscard]] int OLIBCUtf16StrUpper(const char16_t *src, char16_t **dst, int capacity);
// Upper-cases src into dst. Returns the result's length in bytes, or -1; when the length
// is not smaller than size, dst receives the empty string (nothing with size 0).
[[nodiscard]] int OLIBCUtf8StrUpper(const char *src, char *dst, int size);

#ifdef __cplusplus
}
#endif
