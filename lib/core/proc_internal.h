// Pieces shared by the process families (fork, exec, popen); not part of the interface.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace orva::proc {

// OLIBCProcFork without touching the error state: -1 (errno set) when a fork fails.
int ForkPrepared(int flags);

// waitpid for one child, retried when interrupted. As waitpid.
pid_t WaitChild(pid_t pid, int *status);

// In a child: /dev/null on each of the standard descriptors 0, 1, 2 whose bit (1 << fd) is
// in which.
void NullStdio(unsigned which);

// In a child: closes every descriptor from 3 up.
void CloseDescriptorsFrom3();

// While alive, SIGCHLD neither reaps children by itself (SA_NOCLDWAIT) nor is ignored
// (which reaps too), so that the exit status of a child can be waited for; the caller's
// disposition is put back afterwards.
class SigchldReapGuard {
  public:
    SigchldReapGuard();
    ~SigchldReapGuard();
    SigchldReapGuard(const SigchldReapGuard &) = delete;
    SigchldReapGuard &operator=(const SigchldReapGuard &) = delete;

  private:
    bool restore_nocldwait_ = false;
    bool restore_ignore_ = false;
};

}  // namespace orva::proc
