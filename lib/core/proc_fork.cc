// Forking with child-preparation flags.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/log.h"
#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"

namespace orva::proc {

namespace {

void ClosePathlessEnvironment() {
    const char *path = getenv("PATH");
    const bool had_path = path != nullptr;
    std::string saved = had_path ? path : "";
    clearenv();
    if (had_path) (void)setenv("PATH", saved.c_str(), 1);
}

// In the child of OLIBCProcFork: applies the flags in their fixed order.
void PrepareChild(int flags) {
    if (flags & OLIBC_FORK_NICE_RESET) (void)setpriority(PRIO_PROCESS, 0, 0);
    if (flags & OLIBC_FORK_PATH_ENV) ClosePathlessEnvironment();
    if (flags & (OLIBC_FORK_CLOSE_LOCKS | OLIBC_FORK_CLOSE_FDS)) (void)OLIBCFileLockTableClose();
    if (flags & OLIBC_FORK_STDIO_NULL) NullStdio(0x7);
    if (flags & OLIBC_FORK_CLOSE_FDS) CloseDescriptorsFrom3();
    if (flags & OLIBC_FORK_DETACH) {
        pid_t pid = fork();
        if (pid < 0) {
            ORVA_LOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        // _exit: the intermediate child must not run the parent's exit handlers or flush
        // its stream buffers a second time.
        if (pid > 0) _exit(0);
        usleep(1);
    }
    if (flags & OLIBC_FORK_SETSID) (void)setsid();
    if (flags & OLIBC_FORK_CHDIR_ROOT) (void)!chdir("/");
}

}  // namespace

// Every descriptor from 3 up. close_range costs the same whatever the open-files limit; a
// loop up to the limit costs about 90 ns per possible descriptor, which at a limit of 2^20
// is far more than the whole spawn. The loop is only for kernels without close_range.
void CloseDescriptorsFrom3() {
    if (close_range(3, ~0U, 0) == 0 || errno != ENOSYS) return;
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < limit; ++fd) (void)close(static_cast<int>(fd));
}

pid_t WaitChild(pid_t pid, int *status) {
    pid_t rc;
    do {
        rc = waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

void NullStdio(unsigned which) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((which & (1u << fd)) != 0 && fd != null_fd) (void)dup2(null_fd, fd);
    }
    if (null_fd > 2) (void)close(null_fd);
}

int ForkPrepared(int flags) {
    // Buffered output would otherwise be written twice, by the parent and by the child.
    (void)fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        PrepareChild(flags);
        return 0;
    }
    if ((flags & OLIBC_FORK_DETACH) == 0) return pid;
    int status = 0;
    if (WaitChild(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

}  // namespace orva::proc

extern "C" int OLIBCProcFork(int flags) {
    const int rc = orva::proc::ForkPrepared(flags);
    // With OLIBC_FORK_DETACH a failure of the intermediate child is a failed second fork.
    if (rc < 0) OLIBC_ERR_SET(OERR_FORK);
    return rc;
}

extern "C" int OLIBCProcForkCloseIO(void) {
    (void)fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ORVA_LOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) orva::proc::NullStdio(0x7);
    return pid;
}
