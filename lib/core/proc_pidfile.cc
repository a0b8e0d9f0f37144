// Daemons named by their pid files.
#include <signal.h>
#include <stdio.h>

#include "lib/core/error.h"
#include "lib/core/proc.h"

extern "C" int OLIBCProcPidFileRead(const char *path) {
    if (path == nullptr) return -1;
    FILE *file = fopen(path, "re");
    if (file == nullptr) return -1;
    unsigned pid = 0;
    // The newline directive also accepts a file without one.
    if (fscanf(file, "%u\n", &pid) != 1) pid = 0;
    (void)fclose(file);
    // A number beyond the range of process ids comes out negative and is refused by callers.
    return static_cast<int>(pid);
}

extern "C" int OLIBCProcSignalByPidFile(const char *path, int signal) {
    if (path == nullptr || signal < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const int pid = OLIBCProcPidFileRead(path);
    // Never 0 or negative: kill would signal a whole process group, or every process.
    if (pid <= 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    if (kill(pid, signal) != 0) {
        OLIBC_ERR_SET(OERR_SYSCALL);
        return -1;
    }
    return 0;
}

extern "C" int OLIBCProcAliveByPidFile(const char *path) {
    return OLIBCProcSignalByPidFile(path, 0) == 0 ? 1 : 0;
}
