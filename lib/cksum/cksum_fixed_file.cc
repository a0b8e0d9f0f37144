// Fixed-name files in directories that others may write to.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/cksum/cksum_internal.h"
#include "lib/core/file_create.h"

namespace cksum_internal {

namespace {

// O_NOFOLLOW refuses a planted symbolic link; O_NONBLOCK keeps a planted FIFO from blocking
// the open, and the type check then refuses it (and devices) before anything is written.
int OpenFixed(const char *path, int flags) {
    UniqueFd fd(open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.Get() < 0) return -1;
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Emptied only once it is known to be a regular file (O_TRUNC would act on anything).
    if ((flags & O_ACCMODE) != O_RDONLY && ftruncate(fd.Get(), 0) != 0) return -1;
    return fd.Release();
}

}  // namespace

int OpenFixedForWrite(const char *path) { return OpenFixed(path, O_WRONLY | O_CREAT); }

int CreateScratchFile(const char *path) { return OLIBCFileCreateFresh(path, 0644); }

}  // namespace cksum_internal
