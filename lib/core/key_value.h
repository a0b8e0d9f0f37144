// Key-value configuration files, section headers, raw lines and filtered directory
// listings.
//
// Format: lines ended by a newline (the last may lack it); a ";" or "#" in the first
// column makes a comment. A key line is key=value: the key is the text before the first
// "=", the value everything after it. Keys and values are trimmed of space, TAB, CR and LF
// and then of one pair of enclosing double quotes; nothing is unescaped. A section header
// starts with "[" in the first column and ends with "]" before trailing white space;
// sections do not scope keys.
//
// Rewrites are atomic: a temporary file beside the target, flushed and synced, given the
// target's owner, group and mode, then renamed over it. Only a missing file is written
// directly.
#pragma once

#include "lib/core/sz_hash.h"
#include "lib/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // OLIBCFileGetKeyValue: the last matching line wins instead of the first.
    OLIBC_KV_LAST_MATCH = 0x1,
    // OLIBCFileLineMatch / OLIBCFileEnumDir name matching.
    OLIBC_MATCH_PREFIX = 0x2,
    OLIBC_MATCH_SUFFIX = 0x4,
    OLIBC_MATCH_CASE = 0x400,
    // OLIBCFileEnumDir entry kinds (neither set means both).
    OLIBC_ENUM_DIR = 0x40,
    OLIBC_ENUM_REG = 0x80,
};

// The default line format of the writers: key, then value.
#define OLIBC_KV_FORMAT "%s=%s\n"

// Copies the value of key into buffer. Returns the value's length plus one; 0 when the key
// is absent (OERR_KEY_NOT_FOUND); -1 on failure (OERR_PARAM, OERR_OPEN, OERR_READ,
// OERR_BUFFER_SMALL). A null buffer with size 0 only measures.
[[nodiscard]] int OLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size,
                                       int flags);
// Sets key to value (format null: OLIBC_KV_FORMAT). 1 on success, -1 on failure; a failed
// call leaves the file as it was.
[[nodiscard]] int OLIBCFileSetKeyValue(const char *path, const char *key, const char *value,
                                       const char *format);
// 1 if the key's value equals expected ignoring case, dflt if the key is absent, else 0.
[[nodiscard]] int OLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                                         int dflt);
// 1 if line defines key, else 0. Overwrites the line's first "=" with NUL.
[[nodiscard]] int OLIBCFileLineKeyMatch(char *line, const char *key);
// Appends every section name. Returns the list's item count, or -1.
[[nodiscard]] int OLIBCFileEnumSection(const char *path, SzList **list);
// Stores the key/value pairs of the file (split at the first of separators) into *hash;
// with wanted keys only those, first occurrence winning. Returns the entry count, or -1.
[[nodiscard]] int OLIBCFileGetKeys(const char *path, const SzList *wanted, SzHash **hash,
                                   const char *separators);
// Appends the file's lines (newline kept; lines over 1023 bytes come in pieces). 0 or -1.
[[nodiscard]] int OLIBCFileReadLines(const char *path, SzList **list);
// 1 if name matches pattern (substring, or OLIBC_MATCH_PREFIX / OLIBC_MATCH_SUFFIX,
// optionally OLIBC_MATCH_CASE), else 0.
[[nodiscard]] int OLIBCFileLineMatch(const char *name, const char *pattern, int flags);
// Appends the names of the directory's entries of the kinds in flags that match pattern
// (null: all). Returns the list's item count, or -1.
[[nodiscard]] int OLIBCFileEnumDir(const char *dir, const char *pattern, SzList **list, int flags);
// Every non-comment key=value line into *hash. Returns the entry count, or -1.
[[nodiscard]] int OLIBCFileGetPair(const char *path, SzHash **hash);
// Sets every key of hash in the file, as OLIBCFileSetKeyValue does for one. reserved must
// be null. 1 on success, -1 on failure.
[[nodiscard]] int OLIBCFileSetKeys(const char *path, const SzHash *hash, const void *reserved,
                                   const char *format);

#ifdef __cplusplus
}
#endif
