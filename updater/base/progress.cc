// Progress record and update log.
#include "updater/base/progress.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace {

// When the caller waits, the lock is retried up to 20 more times, 337 microseconds apart, so a
// writer gives up after at most about 6.7 ms of pauses.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

}  // namespace

extern "C" int UPDTStatusFileWrite(const char *path, const char *text, int wait) {
    // "r+" keeps the file (and its length) while the user interface reads it; the record's
    // trailing spaces cover what a longer earlier record left behind.
    orva::UniqueFile file(fopen(path, "r+"));
    if (!file) {
        file.Reset(fopen(path, "w"));
        if (!file) {
            return -1;
        }
    }
    int fd = fileno(file.Get());
    // A non-blocking attempt comes first; without wait, a held lock returns -2 at once.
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
    // The write starts at the beginning of the file. A short write or a failed flush gives -3, and
    // the lock is still released below.
    if (fwrite(text, 1, len, file.Get()) != len || fflush(file.Get()) != 0) {
        result = -3;
    }
    flock(fd, LOCK_UN);
    return result;
}

extern "C" int UPDTProgress(char letter, int value) {
    // Values over 100 are capped; negative values pass through unchanged.
    if (value > 100) {
        value = 100;
    }
    char record[24];
    // For example, letter 'D' and value 42 give "D:42:" followed by six spaces. The longest int
    // still fits the 24 bytes.
    snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    return UPDTStatusFileWrite(UPDT_PROGRESS_FILE, record, 1);
}

extern "C" void UPDTLog(const char *text) {
    if (text == nullptr) {
        return;
    }
    // The 24 extra bytes cover the 19-character timestamp of a four-digit year, the tab and the
    // terminator.
    size_t size = strlen(text) + 24;
    orva::MallocPtr<char> line(static_cast<char *>(malloc(size)));
    if (!line) {
        return;
    }
    // If local time cannot be had, the stamp stays empty and the line starts with the tab.
    char stamp[64] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    snprintf(line.get(), size, "%s\t%s", stamp, text);
    (void)OLIBCErrorLogSet(UPDT_LOG_FILE, line.get());
}
