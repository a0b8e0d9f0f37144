// Running a program with an argument vector and waiting for its exit status.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"

namespace orva::proc {

SigchldReapGuard::SigchldReapGuard() {
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) != 0) return;
    const bool nocldwait = (action.sa_flags & SA_NOCLDWAIT) != 0;
    const bool ignored = (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    if (!nocldwait && !ignored) return;
    action.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) action.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &action, nullptr) != 0) return;
    restore_nocldwait_ = nocldwait;
    restore_ignore_ = ignored;
}

SigchldReapGuard::~SigchldReapGuard() {
    if (!restore_nocldwait_ && !restore_ignore_) return;
    const int saved_errno = errno;
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) == 0) {
        if (restore_nocldwait_) action.sa_flags |= SA_NOCLDWAIT;
        if (restore_ignore_) {
            action.sa_flags &= ~SA_SIGINFO;
            action.sa_handler = SIG_IGN;
        }
        (void)sigaction(SIGCHLD, &action, nullptr);
    }
    errno = saved_errno;
}

namespace {

// The vector is built before the fork, so the child has nothing to allocate.
int RunAndWait(const char *path, int flags, char *const argv[]) {
    SigchldReapGuard guard;
    const int pid = ForkPrepared(flags);
    if (pid < 0) {
        OLIBC_ERR_SET(OERR_EXEC);
        return -1;
    }
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    int status = 0;
    if (WaitChild(pid, &status) < 0) {
        // Reaped elsewhere (another thread, a SIGCHLD handler): its status is lost.
        if (errno == ECHILD) return 0;
        OLIBC_ERR_SET(OERR_EXEC);
        return -1;
    }
    if (!WIFEXITED(status)) {
        OLIBC_ERR_SET(OERR_EXEC);
        return -1;
    }
    return WEXITSTATUS(status);
}

int RunVa(const char *path, int flags, size_t max_args, va_list ap) {
    std::vector<char *> argv;
    try {
        argv.push_back(const_cast<char *>(path));
        for (size_t i = 0; i < max_args; ++i) {
            char *arg = va_arg(ap, char *);
            if (arg == nullptr) break;
            argv.push_back(arg);
        }
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        OLIBC_ERR_SET(OERR_EXEC);
        return -1;
    }
    return RunAndWait(path, flags, argv.data());
}

}  // namespace
}  // namespace orva::proc

extern "C" int OLIBCProcExecl(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int rc = orva::proc::RunVa(path, flags, static_cast<size_t>(-1), ap);
    va_end(ap);
    return rc;
}

extern "C" int OLIBCExec(const char *path, ...) {
    va_list ap;
    va_start(ap, path);
    // Never more than four: a list of four needs no terminator of its own.
    const int rc = orva::proc::RunVa(path, OLIBC_FORK_EXEC_DEFAULT, 4, ap);
    va_end(ap);
    return rc;
}

extern "C" int OLIBCProcExecArgv(const char *path, char *const argv[], int wait) {
    orva::proc::SigchldReapGuard guard;
    const int pid = orva::proc::ForkPrepared(wait ? 0 : OLIBC_FORK_DETACH);
    if (pid < 0) return -1;
    if (pid == 0) {
        orva::proc::NullStdio(0x7);
        execv(path, argv);
        _exit(255);
    }
    if (!wait) return 0;
    int status = 0;
    if (orva::proc::WaitChild(pid, &status) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
