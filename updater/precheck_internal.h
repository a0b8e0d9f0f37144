// Pieces of the upgrade precheck that the unit tests and the fuzz target reach directly.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts text with arg into out (size bytes, cut to size - 1 characters). The text comes from
// the user interface's strings file and is meant as a format with one "%s": it is used that
// way only when it holds exactly one "%s" and no other conversion ("%%" gives "%"). An empty
// text gives an empty result; any other text is written as it is, a space, then arg. Never
// reads or writes memory beyond text, arg and out. size 0 writes nothing.
void UPDTPrecheckTextFormat(char *out, size_t size, const char *text, const char *arg);

#ifdef __cplusplus
}
#endif
