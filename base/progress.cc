// Progress record and update log.
#include "base/progress.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace {

constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// A regular file with no other name: the only kind of entry the record may be written into.
bool OwnRegularFile(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// A read-write stream over the descriptor, which the stream takes over; null, the descriptor
// closed, when no stream can be made.
orva::UniqueFile StreamOver(orva::UniqueFd fd) {
    orva::UniqueFile file(fdopen(fd.Get(), "r+"));
    if (file) (void)fd.Release();
    return file;
}

// Opens the status file for an in-place update. It lies in world-writable /tmp, so whatever
// else is found at its name (a link, a FIFO, a device, a directory, a hard link to another
// file) is removed without being followed and replaced by a fresh regular file; a regular
// file is kept, because readers hold it open. Returns a read-write stream or null.
orva::UniqueFile OpenStatusFile(const char *path) {
    // Two rounds: an entry planted between our removal and the exclusive creation is
    // removed once more rather than used.
    for (int round = 0; round < 2; ++round) {
        struct stat st;
        if (lstat(path, &st) == 0 && OwnRegularFile(st)) {
            // O_NOFOLLOW and O_NONBLOCK: the entry may have been swapped since the lstat.
            orva::UniqueFd fd(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd) {
                if (fstat(fd.Get(), &st) == 0 && OwnRegularFile(st))
                    return StreamOver(std::move(fd));
            } else if (errno != ELOOP && errno != ENOENT && errno != ENXIO) {
                return orva::UniqueFile();
            }
        }
        // Removing a directory entry never follows it; an empty directory goes by rmdir.
        if (unlink(path) != 0 && errno != ENOENT && (errno != EISDIR || rmdir(path) != 0)) {
            return orva::UniqueFile();
        }
        orva::UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) return StreamOver(std::move(fd));
        if (errno != EEXIST) return orva::UniqueFile();
    }
    return orva::UniqueFile();
}

}  // namespace

extern "C" int UPDTStatusFileWrite(const char *path, const char *text, int wait) {
    // Written in place, never truncated, so that the file (and its length) stays while the
    // user interface reads it; the record's trailing spaces cover what a longer earlier
    // record left behind.
    orva::UniqueFile file = OpenStatusFile(path);
    if (!file) {
        return -1;
    }
    int fd = fileno(file.Get());
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!wait) {
            return -2;
        }
        bool locked = false;
        for (int i = 0; i < kLockRetries && !locked; ++i) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
            } else {
                usleep(kLockPauseUs);
            }
        }
        if (!locked) {
            return -2;
        }
    }
    int result = 0;
    size_t len = strlen(text);
    if (fwrite(text, 1, len, file.Get()) != len || fflush(file.Get()) != 0) {
        result = -3;
    }
    flock(fd, LOCK_UN);
    return result;
}

extern "C" int UPDTProgress(char letter, int value) {
    if (value > 100) {
        value = 100;
    }
    char record[24];
    snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    return UPDTStatusFileWrite(UPDT_PROGRESS_FILE, record, 1);
}

extern "C" void UPDTLog(const char *text) {
    if (text == nullptr) {
        return;
    }
    size_t size = strlen(text) + 24;
    orva::MallocPtr<char> line(static_cast<char *>(malloc(size)));
    if (!line) {
        return;
    }
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    (void)OLIBCErrorLogSet(UPDT_LOG_FILE, line.get());
}
