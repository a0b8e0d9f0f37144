// Pieces shared by the checksum-list routines: the line format, the fixed files and the one
// place that runs the checksum program. Not part of the family's interface.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/core/owned.h"
#include "lib/core/tmp_names.h"

namespace cksum_internal {

inline constexpr const char *kTmpPath = orva::tmp::kChecksumScratch;
inline constexpr const char kProgram[] = "/usr/bin/cksum";
inline constexpr const char kTrailerWord[] = "Orvacksum";

// The list and the temporary file are read with this buffer: at most 511 characters per
// read, the rest of a longer line is read as a line of its own.
inline constexpr size_t kLineSize = 512;
// Longest field: CRC, size, sample key, sample sum, the trailer's word and numbers.
inline constexpr size_t kFieldMax = 15;
// Longest name field.
inline constexpr size_t kNameMax = 255;
// Buffers for "<directory>/<name>".
inline constexpr size_t kPathSize = 256;

// Cuts the next field out of the text at *cursor: leading spaces and tabs are skipped, and
// the field ends at a space, a tab, a newline, the end of the text, or after max characters
// (the rest then starts the next field). Writes it, NUL-terminated, into out (max + 1 bytes)
// and advances *cursor past it. Returns false, with *cursor at the end of the line, when no
// field is left.
bool NextField(const char **cursor, size_t max, char *out);

// The five fields of an entry line, each cut at its maximum.
struct Entry {
    char crc[kFieldMax + 1];
    char size[kFieldMax + 1];
    char name[kNameMax + 1];
    char key[kFieldMax + 1];
    char sum[kFieldMax + 1];
};

// Splits an entry line. False when it has fewer than five fields; text after the fifth field
// is ignored.
bool ParseEntry(const char *line, Entry *entry);

// The trailer's three totals.
struct Trailer {
    long size;
    long key;
    long sum;
};

// Reads a line that begins with "#" as a trailer: the word "Orvacksum" and three numbers.
// False when the word differs or a part is missing.
bool ParseTrailer(const char *line, Trailer *trailer);

// Signed decimal by strtol rules: leading blanks and a sign allowed, the number stops at the
// first non-digit, no digits give 0.
long ParseNumber(const char *field);

// "<dir>/<name>" in out (kPathSize bytes). False when it does not fit: a cut path would name
// another file.
bool JoinPath(char *out, const char *dir, const char *name);

// Opens a file with a fixed name in a directory that others may write to (such as /tmp),
// for writing: created (mode 0666 less the umask) if missing, emptied otherwise. A symbolic
// link planted at the name is not followed, and anything but a regular file is refused
// without being emptied. Returns the descriptor, or -1 with errno set.
int OpenFixedForWrite(const char *path);

// Creates the scratch file for one output of the checksum program at a fixed name in a
// directory that others may write to (such as /tmp), so that nothing planted at that name can
// redirect the write or stop the verification: whatever lies there is removed without being
// followed and a new file is created exclusively (OLIBCFileCreateFresh, mode 0644). Returns a
// read-write descriptor, or -1 with errno set.
int CreateScratchFile(const char *path);

using orva::UniqueFd;
using orva::UniqueFile;
using orva::WriteAll;

// One run of "/usr/bin/cksum -o 3 <file>" with its standard output on a pipe. The run is
// always waited for: by Finish, or by the destructor when the caller stops early.
class ProgramRun {
  public:
    ProgramRun() = default;
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;
    ~ProgramRun();

    // Starts the program on file. False when it cannot be started.
    bool Start(const char *file);
    // The next line of its output (fgets rules, size bytes); null at the end.
    char *ReadLine(char *buf, int size);
    // Closes the pipe and waits: true when the program exited with status 0.
    bool Finish();

  private:
    FILE *out_ = nullptr;
};

}  // namespace cksum_internal
