// Quoting for the shell.
//
// Some commands of the program are shell command lines by contract. Every value from outside
// the program (a name from a patch directory or a checksum list, a volume path) goes into such
// a line only through these helpers, so that the shell hands the program exactly that value as
// one argument: no field splitting, globbing, expansion or command substitution.
//
// The result is one single-quoted word: the text between single quotes, each single quote in it
// written as '\'' (close the quotes, an escaped quote, reopen). The empty text becomes ''.
// Quoting keeps the value one argument; it does not stop a program from reading a value that
// begins with "-" as an option.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
#include <string_view>

// The quoted word for text. A C string cannot carry a NUL byte into a command line, so the
// text is taken up to its first NUL byte, if it has one.
[[nodiscard]] std::string OLIBCShellQuote(std::string_view text);

extern "C" {
#endif

// Writes the quoted word for the C string text, with its terminating NUL, into out (size
// bytes). Returns the length of the word without the NUL. On failure returns -1, leaves out
// untouched and sets the error state: OERR_PARAM for a null text or out, OERR_BUFFER_SMALL
// when the word and its NUL do not fit in size bytes.
[[nodiscard]] int OLIBCShellQuoteBuf(const char *text, char *out, size_t size);

#ifdef __cplusplus
}
#endif
