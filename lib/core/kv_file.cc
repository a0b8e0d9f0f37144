// Reading and atomically rewriting key-value files.
#include "lib/core/kv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/text.h"

namespace orva::kv {

namespace {

// Whitespace that LineDefinesKey trims from both ends of the key piece; any other character stays
// part of the key.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Upper bound for the path plus the 7-byte ".XXXXXX" suffix that RewriteFile appends to form its
// temporary name.
constexpr size_t kMaxPath = 4095;

}  // namespace

OpenResult OpenForRead(const char *path, UniqueFile *file, struct stat *st) {
    // Non-blocking, so that a FIFO in place of the file cannot stall the open.
    orva::UniqueFd fd{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    // Only ENOENT yields kMissing, the one result RewriteFile answers by creating the file; a
    // permission or other error stays kFailed, so an existing file is not replaced.
    if (fd.Get() < 0) return errno == ENOENT ? OpenResult::kMissing : OpenResult::kFailed;
    if (fstat(fd.Get(), st) != 0) return OpenResult::kStatFailed;
    if (!S_ISREG(st->st_mode)) return OpenResult::kNotRegular;
    // If fdopen fails, the UniqueFd still owns the descriptor and closes it; once it succeeds, the
    // stream owns the descriptor, hence the Release below.
    FILE *f = fdopen(fd.Get(), "r");
    if (f == nullptr) return OpenResult::kFailed;
    (void)fd.Release();
    file->Reset(f);
    return OpenResult::kOk;
}

UniqueFile OpenReader(const char *path) {
    UniqueFile file;
    struct stat st {};
    // Every result but kOk, kStatFailed and kNotRegular included, is reported as OERR_OPEN.
    if (OpenForRead(path, &file, &st) != OpenResult::kOk) {
        OLIBC_ERR_SET(OERR_OPEN);
        return UniqueFile();
    }
    return file;
}

bool LineDefinesKey(const char *line, const char *key) {
    if (IsComment(line)) return false;
    // The first non-empty piece of the line split at "=".
    const char *begin = line;
    const char *end;
    // Skips empty pieces: for "==a = b" the first two pieces are empty, begin moves past them, and
    // the piece is "a ", which trims to "a". A line with no "=" is one piece, so "key\n" also
    // yields "key".
    for (;;) {
        end = strchr(begin, '=');
        if (end == nullptr) end = begin + strlen(begin);
        if (end > begin) break;
        // The line was empty or held only "=" signs: it defines no key.
        if (*end == '\0') return false;
        begin = end + 1;
    }
    while (begin < end && IsSpace(*begin)) ++begin;
    while (end > begin && IsSpace(end[-1])) --end;
    // One pair of enclosing quotes is removed; the length test keeps a lone '"' from counting as
    // both quotes.
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t len = static_cast<size_t>(end - begin);
    // Exact match only: key "ab" fails against the piece "abc" on the length test, before any
    // bytes are compared.
    return strlen(key) == len && memcmp(begin, key, len) == 0;
}

char *LineValue(char *line) {
    char *cursor = line;
    // The piece before the first "=" is the key and is discarded; the rest, up to the newline, is
    // the value.
    if (OLIBCStrSepNonEmpty(&cursor, "=") == nullptr) return nullptr;
    char *value = OLIBCStrSepNonEmpty(&cursor, "\n");
    if (value == nullptr) return nullptr;
    (void)OLIBCStrTrimSpace(value, nullptr);
    return value;
}

int RewriteFile(const char *path, Rewrite &rewrite) {
    UniqueFile in;
    struct stat st {};
    // Two rounds: a file created by someone else between our two opens is then rewritten
    // rather than overwritten.
    for (int round = 0;; ++round) {
        // On success st holds the old owner, group and mode, which are copied onto the temporary
        // file later.
        const OpenResult r = OpenForRead(path, &in, &st);
        if (r == OpenResult::kOk) break;
        if (r == OpenResult::kStatFailed) {
            OLIBC_ERR_SET(OERR_STAT);
            return -1;
        }
        // An existing file that cannot be read must never be replaced by a new one.
        if (r != OpenResult::kMissing || round > 0) {
            OLIBC_ERR_SET(OERR_OPEN);
            return -1;
        }
        // O_EXCL makes the create fail with EEXIST if the file appeared after OpenForRead; the
        // loop then goes back to read it. In round 1 any failure, a vanished file included, ends
        // in an error, so the loop runs at most twice.
        orva::UniqueFd fd{open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (fd.Get() < 0) {
            if (errno == EEXIST) continue;
            OLIBC_ERR_SET(OERR_OPEN);
            return -1;
        }
        UniqueFile out(fdopen(fd.Get(), "w"));
        if (!out) {
            OLIBC_ERR_SET(OERR_OPEN);
            fd.Reset();
            unlink(path);
            return -1;
        }
        (void)fd.Release();
        // The file is ours alone (O_EXCL): a partial one is removed rather than left.
        bool ok =
            rewrite.Create(out.Get()) && fflush(out.Get()) == 0 && fsync(fileno(out.Get())) == 0;
        // Close is evaluated first so that it runs even when writing failed; the stream is
        // released in every case.
        ok = out.Close() == 0 && ok;
        if (!ok) {
            OLIBC_ERR_SET(OERR_WRITE);
            unlink(path);
            return -1;
        }
        return 1;
    }

    char temp[PATH_MAX] = {};
    if (strlen(path) + 7 > kMaxPath) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    snprintf(temp, sizeof temp, "%s.XXXXXX", path);
    orva::UniqueFd tfd{mkostemp(temp, O_CLOEXEC)};
    if (tfd.Get() < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    // The temporary name goes again unless the rename consumes it.
    ScopeGuard remove_temp([&temp] { unlink(temp); });
    UniqueFile out(fdopen(tfd.Get(), "w"));
    if (!out) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    (void)tfd.Release();

    LineReader reader(in.Get());
    bool nonempty = false;
    bool ends_with_newline = false;
    while (reader.Next()) {
        nonempty = true;
        // Overwritten on every line, so it ends up describing only the last line.
        ends_with_newline = reader.size() > 0 && reader.data()[reader.size() - 1] == '\n';
        if (!rewrite.Line(out.Get(), reader.data(), reader.size())) {
            OLIBC_ERR_SET(OERR_WRITE);
            return -1;
        }
    }
    // Next returns false both at end of file and on a read error; only the stream's error flag
    // tells them apart.
    if (reader.failed()) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    // An empty file gives needs_newline false, since there is no last line to finish.
    if (!rewrite.Tail(out.Get(), nonempty && !ends_with_newline)) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    const int ofd = fileno(out.Get());
    // The data is synced before the rename, so the name never points at unwritten content. The
    // mask 07777 carries the setuid, setgid and sticky bits along with the permissions. A failed
    // fchown skips fchmod.
    bool ok = fflush(out.Get()) == 0 && fsync(ofd) == 0 && fchown(ofd, st.st_uid, st.st_gid) == 0 &&
              fchmod(ofd, st.st_mode & 07777) == 0;
    ok = out.Close() == 0 && ok;
    if (!ok) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    // rename replaces path in one step; if it fails, the guard removes the temporary file and the
    // old file is left untouched.
    if (rename(temp, path) != 0) {
        OLIBC_ERR_SET(OERR_RENAME);
        return -1;
    }
    // The temporary name is now path itself and must not be unlinked.
    remove_temp.Dismiss();
    return 1;
}

}  // namespace orva::kv
