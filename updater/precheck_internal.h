// Pieces of the upgrade precheck that the unit tests and the fuzz target reach directly.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Puts text with arg into out (size bytes, cut to size - 1 characters). The text comes from
// the user interface's strings file and is meant as a printf format with one string argument;
// it is formatted here, never by printf. "%s" and "%1$s" stand for arg (any number of times),
// "%%" for "%", and a text without them is written as it is. A text with anything else after a
// "%" (another conversion, a flag, a width, another argument number, a "%" at the end) is not
// used as a format: it is written as it is, a space, then arg. An empty text gives an empty
// result. Never reads or writes memory beyond text, arg and out. size 0 writes nothing.
void UPDTPrecheckTextFormat(char *out, size_t size, const char *text, const char *arg);

#ifdef __cplusplus
}
#endif
