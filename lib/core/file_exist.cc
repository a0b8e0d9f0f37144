// Marker files: empty files whose existence records a cached fact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/log.h"

extern "C" int OLIBCFileExist(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int OLIBCFileTouch(const char *path) {
    if (path == nullptr) {
        ORVA_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (OLIBCFileExist(path) == 1) return 0;
    // Markers live in world-writable /tmp: a link planted there must not make root create a
    // file elsewhere, nor a planted FIFO hang the program. No truncation: a regular file
    // that appeared meanwhile is left as it is.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        ORVA_LOG_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    (void)close(fd);
    return 0;
}
