// Fresh files at fixed names.
#include "lib/core/file_create.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "lib/core/error.h"

extern "C" int OLIBCFileCreateFresh(const char *path, mode_t mode) {
    if (path == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    return fd;
}
