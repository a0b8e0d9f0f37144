// Verification of a directory against its checksum list.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/cksum/cksum.h"
#include "lib/cksum/cksum_internal.h"
#include "lib/core/error.h"
#include "lib/core/log.h"

using namespace cksum_internal;

namespace {

// Running totals over the entries read so far, for the trailer. A total that leaves the range
// of a long can no longer equal a trailer's number; it is remembered as such instead of
// wrapping around.
class Totals {
  public:
    void Add(long *total, long value) {
        if (__builtin_add_overflow(*total, value, total)) overflow_ = true;
    }
    bool Matches(const Trailer &t) const {
        return !overflow_ && t.size == size && t.key == key && t.sum == sum;
    }
    long size = 0;
    long key = 0;
    long sum = 0;

  private:
    bool overflow_ = false;
};

// True when the resolved entry path lies in the resolved directory or is the directory
// itself. The comparison stops at a path-component boundary, so that "../dir2/x" does not
// pass as part of "dir".
bool Contained(const char *real_dir, const char *real_entry) {
    size_t len = strlen(real_dir);
    if (strncmp(real_entry, real_dir, len) != 0) return false;
    if (len > 0 && real_dir[len - 1] == '/') return true;
    return real_entry[len] == '\0' || real_entry[len] == '/';
}

// The name must resolve, and inside the directory.
int CheckContainment(const char *dir, const char *entry_path) {
    char real_dir[PATH_MAX];
    char real_entry[PATH_MAX];
    if (realpath(dir, real_dir) == nullptr || realpath(entry_path, real_entry) == nullptr) {
        ORVA_LOG_ERR("Failed to get realpath" OERR_FMT, OERR_ARGS);
        return CKSUM_ERR_INVALID;
    }
    if (!Contained(real_dir, real_entry)) {
        ORVA_LOG_ERR("Realpath is not compatible with input path");
        return CKSUM_ERR_INVALID;
    }
    return CKSUM_OK;
}

// Fills the temporary file with what the checksum program prints for the entry: fixed texts
// for files without content to read, the program's own output otherwise.
int WriteProgramOutput(int tmp_fd, const char *entry_path, const struct stat &st) {
    UniqueFd tmp(dup(tmp_fd));
    if (tmp.Get() < 0) return CKSUM_ERR_SYSCALL;
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        static constexpr char kNoContent[] = "0 0\n";
        if (!WriteAll(tmp.Get(), kNoContent, sizeof kNoContent - 1)) return CKSUM_ERR_SYSCALL;
    } else if (S_ISLNK(st.st_mode)) {
        char text[32];
        int n = snprintf(text, sizeof text, "0 %ld\n", static_cast<long>(st.st_size));
        if (!WriteAll(tmp.Get(), text, static_cast<size_t>(n))) return CKSUM_ERR_SYSCALL;
    } else {
        ProgramRun run;
        if (!run.Start(entry_path)) return CKSUM_ERR_SYSCALL;
        char line[kLineSize];
        while (run.ReadLine(line, sizeof line) != nullptr) {
            if (!WriteAll(tmp.Get(), line, strlen(line))) return CKSUM_ERR_WRITE;
        }
        if (!run.Finish()) return CKSUM_ERR_SYSCALL;
    }
    if (tmp.Close() != 0) return CKSUM_ERR_SYSCALL;
    return CKSUM_OK;
}

// The first two words the program printed must be the entry's CRC and size, as text. They
// are read back through the descriptor they were written to, never by the fixed name.
int CompareProgramOutput(int tmp_fd, const Entry &entry) {
    if (lseek(tmp_fd, 0, SEEK_SET) != 0) return CKSUM_ERR_OPEN;
    UniqueFd fd(dup(tmp_fd));
    if (fd.Get() < 0) return CKSUM_ERR_OPEN;
    UniqueFile tmp(fdopen(fd.Get(), "r"));
    if (!tmp) return CKSUM_ERR_OPEN;
    (void)fd.Release();
    char line[kLineSize];
    if (fgets(line, sizeof line, tmp.Get()) == nullptr) return CKSUM_ERR_INVALID;
    const char *p = line;
    char crc[kFieldMax + 1];
    char size[kFieldMax + 1];
    if (!NextField(&p, kFieldMax, crc) || !NextField(&p, kFieldMax, size)) {
        return CKSUM_ERR_INVALID;
    }
    if (strcmp(crc, entry.crc) != 0 || strcmp(size, entry.size) != 0) return CKSUM_ERR_INVALID;
    return CKSUM_OK;
}

int VerifyEntry(const char *dir, const Entry &entry, Totals *totals) {
    char entry_path[kPathSize];
    if (!JoinPath(entry_path, dir, entry.name)) return CKSUM_ERR_INVALID;
    int rc = CheckContainment(dir, entry_path);
    if (rc != CKSUM_OK) return rc;
    struct stat st;
    if (lstat(entry_path, &st) != 0) return CKSUM_ERR_STAT;
    UniqueFd tmp(CreateScratchFile(kTmpPath));
    if (tmp.Get() < 0) return CKSUM_ERR_SYSCALL;
    rc = WriteProgramOutput(tmp.Get(), entry_path, st);
    if (rc != CKSUM_OK) return rc;

    long key = ParseNumber(entry.key);
    totals->Add(&totals->key, key);
    long sum = 0;
    long size = 0;
    rc = cksum_sample_get(entry_path, &key, &sum, &size);
    if (rc != CKSUM_OK) return rc;
    if (ParseNumber(entry.sum) != sum || ParseNumber(entry.size) != size) {
        return CKSUM_ERR_INVALID;
    }
    totals->Add(&totals->sum, sum);
    rc = CompareProgramOutput(tmp.Get(), entry);
    if (rc != CKSUM_OK) return rc;
    totals->Add(&totals->size, size);
    return CKSUM_OK;
}

}  // namespace

extern "C" int cksum_check_dir(const char *dir) {
    if (dir == nullptr || dir[0] == '\0') return CKSUM_ERR_PARAM;
    char list_path[kPathSize];
    if (!JoinPath(list_path, dir, CKSUM_LIST_NAME)) return CKSUM_ERR_OPEN;
    UniqueFile list(fopen(list_path, "re"));
    if (!list) return CKSUM_ERR_OPEN;

    Totals totals;
    bool verified = false;
    char line[kLineSize];
    for (;;) {
        if (fgets(line, sizeof line, list.Get()) == nullptr) {
            // A read error is not the end of the list: the entries after it were never seen.
            if (ferror(list.Get())) return CKSUM_ERR_INVALID;
            return verified ? CKSUM_OK : CKSUM_ERR_INVALID;
        }
        if (line[0] == '\0' || line[0] == '\n') return CKSUM_ERR_INVALID;
        if (line[0] == '#') {
            // Anything after the trailer is not read.
            Trailer trailer;
            if (!ParseTrailer(line, &trailer) || !totals.Matches(trailer)) {
                return CKSUM_ERR_INVALID;
            }
            return verified ? CKSUM_OK : CKSUM_ERR_INVALID;
        }
        Entry entry;
        if (!ParseEntry(line, &entry)) return CKSUM_ERR_INVALID;
        int rc = VerifyEntry(dir, entry, &totals);
        if (rc != CKSUM_OK) return rc;
        if (ferror(list.Get())) return CKSUM_ERR_INVALID;
        if (feof(list.Get())) return CKSUM_OK;
        verified = true;
    }
}
