// Running a program with an argument vector and waiting for its exit status.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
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

// What a child started by vfork does before exec. The parent prepares everything: until it
// execs, the child shares the parent's memory and may only make system calls.
struct ExecPlan {
    const char *path;
    char *const *argv;
    char *const *envp;
    int flags;  // fork flags, never OLIBC_FORK_DETACH
    sigset_t caller_mask;
};

// Handlers of the parent must not run in the child, which shares its memory: caught
// signals go back to their default before the caller's signal mask is restored.
__attribute__((no_sanitize("address"))) void ResetCaughtSignals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        (void)sigaction(sig, &action, nullptr);
    }
}

// The fork flags in their fixed order. The lock files are opened close-on-exec, so
// OLIBC_FORK_CLOSE_LOCKS needs nothing here, and the environment is the plan's.
[[noreturn]] __attribute__((no_sanitize("address"))) void RunPlannedChild(const ExecPlan &plan) {
    ResetCaughtSignals();
    (void)sigprocmask(SIG_SETMASK, &plan.caller_mask, nullptr);
    if (plan.flags & OLIBC_FORK_NICE_RESET) (void)setpriority(PRIO_PROCESS, 0, 0);
    if (plan.flags & OLIBC_FORK_STDIO_NULL) NullStdio(0x7);
    if (plan.flags & OLIBC_FORK_CLOSE_FDS) CloseDescriptorsFrom3();
    if (plan.flags & OLIBC_FORK_SETSID) (void)setsid();
    if (plan.flags & OLIBC_FORK_CHDIR_ROOT) (void)!chdir("/");
    execve(plan.path, plan.argv, plan.envp);
    _exit(255);
}

// The same child as OLIBCProcFork followed by execv, without copying the parent's page
// tables: a fork costs more than half again as much as the whole start of a small program.
// -1 (errno set) when no child could be made.
pid_t SpawnPlanned(ExecPlan *plan) {
    (void)fflush(nullptr);
    sigset_t all;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &plan->caller_mask);
    const pid_t pid = vfork();
    if (pid == 0) RunPlannedChild(*plan);
    const int saved_errno = errno;
    (void)pthread_sigmask(SIG_SETMASK, &plan->caller_mask, nullptr);
    errno = saved_errno;
    return pid;
}

// The child's environment: the caller's, or with OLIBC_FORK_PATH_ENV only its PATH.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(int flags) {
        if ((flags & OLIBC_FORK_PATH_ENV) == 0) return;
        const char *path = getenv("PATH");
        if (path != nullptr) {
            path_entry_ = std::string("PATH=") + path;
            entries_[0] = path_entry_.data();
        }
        reduced_ = true;
    }
    char *const *get() const { return reduced_ ? entries_ : environ; }

  private:
    bool reduced_ = false;
    std::string path_entry_;
    char *entries_[2] = {nullptr, nullptr};
};

int WaitExitStatus(pid_t pid) {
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

// The vector is built before the child is made, so the child has nothing to allocate.
int RunAndWait(const char *path, int flags, char *const argv[]) {
    SigchldReapGuard guard;
    if (flags & OLIBC_FORK_DETACH) {
        // The detached program is not our child; waiting for the intermediate one is
        // OLIBCProcFork's.
        const int rc = ForkPrepared(flags);
        if (rc == 0) {
            execv(path, argv);
            _exit(255);
        }
        if (rc < 0) OLIBC_ERR_SET(OERR_EXEC);
        return rc < 0 ? -1 : 0;
    }
    ChildEnvironment env(flags);
    ExecPlan plan = {path, argv, env.get(), flags, {}};
    const pid_t pid = SpawnPlanned(&plan);
    if (pid < 0) {
        OLIBC_ERR_SET(OERR_EXEC);
        return -1;
    }
    return WaitExitStatus(pid);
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
    if (wait) {
        orva::proc::ExecPlan plan = {path, argv, environ, OLIBC_FORK_STDIO_NULL, {}};
        const pid_t pid = orva::proc::SpawnPlanned(&plan);
        int status = 0;
        if (pid < 0 || orva::proc::WaitChild(pid, &status) < 0 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    const int rc = orva::proc::ForkPrepared(OLIBC_FORK_DETACH);
    if (rc == 0) {
        orva::proc::NullStdio(0x7);
        execv(path, argv);
        _exit(255);
    }
    return rc < 0 ? -1 : 0;
}
