// Shared pieces of the key-value file families: opening files for reading, reading lines,
// the key test of a line, and the atomic rewrite. Not part of the public interface.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "lib/core/owned.h"

namespace orva::kv {

enum class OpenResult { kOk, kMissing, kFailed, kStatFailed, kNotRegular };

// Opens path for reading. A FIFO would block the open and a directory cannot be read as
// lines, so anything but a regular file is refused (kNotRegular). *st receives its status.
OpenResult OpenForRead(const char *path, UniqueFile *file, struct stat *st);

// OpenForRead for the readers that need only the stream: null, with OERR_OPEN set, when the
// file cannot be opened or is not a regular file.
UniqueFile OpenReader(const char *path);

// getline over a stream with one growing buffer. The line is NUL-terminated; text after
// an embedded NUL byte is invisible to the C-string view but kept in size().
class LineReader {
  public:
    explicit LineReader(FILE *file) : file_(file) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool Next() {
        len_ = getline(&buf_, &cap_, file_);
        return len_ >= 0;
    }
    char *data() const { return buf_; }
    size_t size() const { return static_cast<size_t>(len_); }
    bool failed() const { return ferror(file_) != 0; }

  private:
    FILE *file_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = -1;
};

// True for ";" or "#" in the first column.
inline bool IsComment(const char *line) { return line[0] == ';' || line[0] == '#'; }

// Whether the line (a C string) defines key: the rule of OLIBCFileLineKeyMatch, without
// allocating or changing the line, for the per-line scans.
bool LineDefinesKey(const char *line, const char *key);

// The value part of a key line, trimmed in place inside line; null when nothing but the
// line end follows the "=" or the line has no "=".
char *LineValue(char *line);

// What an atomic rewrite writes. Each returns false when writing failed.
class Rewrite {
  public:
    virtual ~Rewrite() = default;
    // The content of a missing file, written directly.
    virtual bool Create(FILE *out) = 0;
    // One line of the existing file (len bytes, newline included when present).
    virtual bool Line(FILE *out, char *line, size_t len) = 0;
    // After the last line; needs_newline when the file's last line lacks one.
    virtual bool Tail(FILE *out, bool needs_newline) = 0;
};

// Rewrites path through a temporary file beside it (synced, given the old owner, group and
// mode, renamed over it), or creates it directly when missing. 1, or -1 with the state set;
// a failure leaves the file as it was and no temporary file behind.
int RewriteFile(const char *path, Rewrite &rewrite);

// The key as a defining line spells it before its first "=", for the rewritten line.
std::string SpelledKey(const char *line, const char *key);

}  // namespace orva::kv
