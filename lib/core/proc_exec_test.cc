/*
 * Tests the process API by running real programs (/bin/sh, /bin/true, scripts in a temporary
 * directory). The checks cover exit statuses, the error state, argument vectors, the standard
 * streams, the caller's SIGCHLD disposition and the effects of the fork flags. Helpers send this
 * process's standard output to a file, interrupt blocking calls with a one-shot SIGALRM, and check
 * after each case that no child is left unwaited. The flag tests change environment, directory and
 * priority only inside a forked outer process. Its child reports each missing effect as a bit of
 * its exit status, which the outer process passes up.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/proc.h"

namespace {

// Every child must have been waited for: none is left, not even a zombie.
void ExpectNoChildren() {
    // Cleared so the ECHILD checked next comes from this waitpid.
    errno = 0;
    // With WNOHANG, waitpid gives 0 while a child runs and a pid for a zombie; only -1 with ECHILD
    // means there are none.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left behind";
    EXPECT_EQ(errno, ECHILD);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp fills in the XXXXXX in place; when it fails, path_ stays empty.
        char tmpl[] = "/tmp/proc_testXXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string Path(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Standard output of this process goes to a file while alive.
class CaptureStdout {
  public:
    explicit CaptureStdout(const std::string &path) {
        // Flushed first so text buffered before the capture is not written into the file.
        fflush(stdout);
        // Children inherit descriptor 1, so their output lands in the file too.
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~CaptureStdout() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    int saved_;
};

// Empty: only the interruption matters.
void NoteSignal(int) {}

// SIGALRM interrupts blocking calls (no SA_RESTART) once after delay_ms while alive.
class InterruptAfter {
  public:
    explicit InterruptAfter(int delay_ms) {
        // sa_flags stays 0, without SA_RESTART, so a waitpid blocked when the alarm arrives fails
        // with EINTR.
        struct sigaction action = {};
        action.sa_handler = NoteSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &saved_);
        struct itimerval timer = {};
        // Only it_value is set, so the timer fires once; 50 ms becomes 50000 us, and tv_usec must
        // stay below one second.
        timer.it_value.tv_usec = delay_ms * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~InterruptAfter() {
        struct itimerval off = {};
        // Disarmed before the handler is restored, so a late alarm cannot meet the default action,
        // which ends the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }

  private:
    struct sigaction saved_;
};

TEST(ProcExec, ReturnsTheExitStatusOrMinusOneForADeathBySignal) {
    TempDir dir;
    const std::string plain = dir.Path("plain");
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    // The script has a valid first line but no execute bit, so the "not executable" case fails at
    // execve and the child exits 255.
    chmod(plain.c_str(), 0644);
    static const struct {
        const char *name;
        const char *path;
        const char *arg1;
        const char *arg2;
        int expected;
        // An exit status, even 255 from a failed exec, leaves the error state at 0; only death by
        // a signal sets OERR_EXEC.
        uint32_t err;
    } kCases[] = {
        {"exit 3", "/bin/sh", "-c", "exit 3", 3, 0},
        {"exit 0", "/bin/true", nullptr, nullptr, 0, 0},
        {"missing program", "/nonexistent/program", nullptr, nullptr, 255, 0},
        {"no search of PATH", "true", nullptr, nullptr, 255, 0},
        {"not executable", nullptr, nullptr, nullptr, 255, 0},
        {"killed by SIGKILL", "/bin/sh", "-c", "kill -KILL $$", -1, OERR_EXEC},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Cleared before each call so a code left by an earlier case is not counted.
        OLIBCErrSet(0, nullptr, 0);
        const char *path = c.path ? c.path : plain.c_str();
        // A null arg1 ends the list at once; "exit 3" passes both arguments, then null.
        EXPECT_EQ(OLIBCExec(path, c.arg1, c.arg2, nullptr), c.expected);
        EXPECT_EQ(OLIBCErrGet(), c.err);
        OLIBCErrSet(0, nullptr, 0);
        // Flags 0 change nothing in the child, yet the statuses must match.
        EXPECT_EQ(OLIBCProcExecl(path, 0, c.arg1, c.arg2, nullptr), c.expected);
        EXPECT_EQ(OLIBCErrGet(), c.err);
        ExpectNoChildren();
    }
}

TEST(ProcExec, ArgumentZeroIsThePathAndFourArgumentsNeedNoTerminator) {
    TempDir dir;
    const std::string out = dir.Path("cmdline");
    // cmdline holds the arguments separated by NUL bytes; tr turns each into a space, so the file
    // ends with a space.
    const std::string script = "tr '\\0' ' ' < /proc/$$/cmdline > '" + out + "'";
    ASSERT_EQ(OLIBCExec("/bin/sh", "-c", script.c_str(), nullptr), 0);
    EXPECT_EQ(ReadFile(out), "/bin/sh -c " + script + " ");
    // $0 and $1 are the third and fourth arguments; no null follows them.
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit $(($# + 10))", "zero", "one"), 11);
}

TEST(ProcExec, StandardStreamsGoToDevNullOnlyWithFlag0x01) {
    TempDir dir;
    const std::string out = dir.Path("stdout");
    {
        CaptureStdout capture(out);
        // With flags 0 the child inherits descriptor 1, the capture file.
        EXPECT_EQ(OLIBCProcExecl("/bin/sh", 0, "-c", "echo shown", nullptr), 0);
    }
    EXPECT_EQ(ReadFile(out), "shown\n");
    {
        CaptureStdout capture(out);
        EXPECT_EQ(OLIBCProcExecl("/bin/sh", OLIBC_FORK_STDIO_NULL, "-c", "echo hidden", nullptr),
                  0);
        // OLIBCExec uses 0xbb, which includes 0x01, so both lines go to /dev/null.
        EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "echo hidden; echo hidden >&2", nullptr), 0);
    }
    EXPECT_EQ(ReadFile(out), "");
}

TEST(ProcExec, CallersSigchldDispositionIsKeptAndRestored) {
    static const struct {
        const char *name;
        void (*handler)(int);
        int flags;
    } kCases[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIG_IGN", SIG_IGN, 0},
        {"SIG_IGN and SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
        {"default", SIG_DFL, 0},
    };
    // Each disposition must still let the waiting calls return the child's status (3, then 4), and
    // must be back in place afterwards.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        struct sigaction set = {};
        set.sa_handler = c.handler;
        set.sa_flags = c.flags;
        sigemptyset(&set.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &set, nullptr), 0);
        // Under SIG_IGN or SA_NOCLDWAIT the kernel would reap the child itself and the wait would
        // find nothing, so a returned 3 shows the guard lifted them.
        EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "exit 3", nullptr), 3);
        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                              const_cast<char *>("exit 4"), nullptr};
        EXPECT_EQ(OLIBCProcExecArgv("/bin/sh", argv, 1), 4);
        struct sigaction now = {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, c.handler);
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags);
        // Back to the default so the next case and later tests start from it.
        set.sa_handler = SIG_DFL;
        set.sa_flags = 0;
        sigaction(SIGCHLD, &set, nullptr);
        ExpectNoChildren();
    }
}

TEST(ProcExec, InterruptedWaitIsRetried) {
    // The alarm at 50 ms lands while the call waits for a 200 ms child; the wait retried after
    // EINTR still returns 7.
    InterruptAfter interrupt(50);
    EXPECT_EQ(OLIBCExec("/bin/sh", "-c", "sleep 0.2; exit 7", nullptr), 7);
    ExpectNoChildren();
}

TEST(ProcExec, ExecArgvUsesTheCallersVectorAndSilencesTheChild) {
    TempDir dir;
    const std::string out = dir.Path("stdout");
    char *const argv[] = {const_cast<char *>("custom-name"), const_cast<char *>("-c"),
                          const_cast<char *>("echo noise; [ \"$0\" = custom-name ] && exit 5"),
                          nullptr};
    {
        CaptureStdout capture(out);
        // Exit 5 only if $0 is the caller's argv[0]; "noise" goes to /dev/null, so the file stays
        // empty.
        EXPECT_EQ(OLIBCProcExecArgv("/bin/sh", argv, 1), 5);
    }
    EXPECT_EQ(ReadFile(out), "");
    char *const missing[] = {const_cast<char *>("missing"), nullptr};
    EXPECT_EQ(OLIBCProcExecArgv("/nonexistent/program", missing, 1), 255);
    char *const killed[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                            const_cast<char *>("kill -KILL $$"), nullptr};
    // Death by a signal gives -1, not a status.
    EXPECT_EQ(OLIBCProcExecArgv("/bin/sh", killed, 1), -1);
    ExpectNoChildren();
}

TEST(ProcExec, ExecArgvWithoutWaitDetachesTheChild) {
    TempDir dir;
    const std::string done = dir.Path("done");
    // Written to a temporary name and then renamed, so the poll below never sees a half-written
    // file.
    const std::string script =
        "echo $PPID > '" + done + ".tmp'; mv '" + done + ".tmp' '" + done + "'";
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(script.c_str()), nullptr};
    // Returns once the intermediate child is reaped, without waiting for the program.
    EXPECT_EQ(OLIBCProcExecArgv("/bin/sh", argv, 0), 0);
    ExpectNoChildren();  // the intermediate child was reaped, the program is not ours
    // Up to 400 polls of 5 ms, about two seconds.
    for (int i = 0; i < 400 && access(done.c_str(), F_OK) != 0; ++i) usleep(5000);
    ASSERT_EQ(access(done.c_str(), F_OK), 0) << "the detached program did not run";
    // The program's parent is no longer this process.
    EXPECT_NE(atoi(ReadFile(done).c_str()), getpid());
}

// The program reports through its exit status which of the flags' effects it sees.
TEST(ProcExec, ProgramRunsWithTheFlagsApplied) {
    // Bits: 1 environment not reduced to PATH, 2 not in /, 4 not a session leader (stat field 6 is
    // the session), 8 nice not 0 (field 19), 16 a standard stream not on /dev/null, 32 descriptor
    // 900 still open.
    static const char kScript[] =
        "bad=0\n"
        "[ \"$(tr '\\0' ' ' < /proc/$$/environ)\" = 'PATH=/custom/bin:/usr/bin:/bin ' ] ||"
        " bad=$((bad | 1))\n"
        "[ \"$(readlink /proc/$$/cwd)\" = / ] || bad=$((bad | 2))\n"
        "set -- $(cat /proc/$$/stat)\n"
        "[ \"$6\" = $$ ] || bad=$((bad | 4))\n"    // session
        "[ \"${19}\" = 0 ] || bad=$((bad | 8))\n"  // nice
        "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] ||"
        " bad=$((bad | 16)); done\n"
        "[ -e /proc/$$/fd/900 ] && bad=$((bad | 32))\n"
        "exit $bad\n";
    // Flushed so buffered test output is not written twice, by both processes.
    fflush(nullptr);
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // A caller with an odd environment, directory and priority, and a descriptor open.
        setenv("ORVA_EXTRA", "1", 1);
        setenv("PATH", "/custom/bin:/usr/bin:/bin", 1);
        // Priority 5 and /tmp make the reset to 0 and the move to / observable; codes from 100 up
        // mark a failed setup rather than missing effects.
        if (chdir("/tmp") != 0 || setpriority(PRIO_PROCESS, 0, 5) != 0) _exit(100);
        // A high descriptor that OLIBC_FORK_CLOSE_FDS must close.
        if (dup2(2, 900) != 900) _exit(101);
        // A caught handler, which the child must reset to default before exec.
        signal(SIGUSR1, NoteSignal);
        // A -1 from the call reaches the test as exit status 255.
        _exit(OLIBCProcExecl("/bin/sh", OLIBC_FORK_EXEC_DEFAULT | OLIBC_FORK_CLOSE_FDS, "-c",
                             kScript, nullptr));
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "effects missing (bits), or setup failed (100+)";
}

// The child reports through its exit status which of the flags' effects it sees.
TEST(ProcFork, ChildAppliesTheFlags) {
    TempDir dir;
    fflush(nullptr);
    pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // A caller with an odd environment, directory and priority.
        setenv("ORVA_EXTRA", "1", 1);
        setenv("PATH", "/custom/bin", 1);
        if (chdir("/tmp") != 0 || setpriority(PRIO_PROCESS, 0, 5) != 0) _exit(100);
        // 0xbb without exec, so the child checks the effects itself; OLIBC_FORK_PATH_ENV must drop
        // ORVA_EXTRA and keep PATH.
        const int pid = OLIBCProcFork(0xbb);
        if (pid < 0) _exit(101);
        if (pid == 0) {
            int bad = 0;
            if (getenv("ORVA_EXTRA") != nullptr) bad |= 0x01;
            const char *path = getenv("PATH");
            if (path == nullptr || strcmp(path, "/custom/bin") != 0) bad |= 0x02;
            char cwd[64];
            if (getcwd(cwd, sizeof cwd) == nullptr || strcmp(cwd, "/") != 0) bad |= 0x04;
            if (getsid(0) != getpid()) bad |= 0x08;
            // getpriority may rightly return -1, so errno tells a failure apart.
            errno = 0;
            if (getpriority(PRIO_PROCESS, 0) != 0 || errno != 0) bad |= 0x10;
            struct stat null_st, st;
            stat("/dev/null", &null_st);
            for (int fd = 0; fd <= 2; ++fd) {
                // A stream counts as /dev/null when its device number matches.
                if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) bad |= 0x20;
            }
            _exit(bad);
        }
        int status = 0;
        // 102 for a failed wait or a child that did not exit normally.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) _exit(102);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "effects missing (bits), or setup failed (100+)";
}

TEST(ProcFork, Flag0x04ClosesEveryDescriptorFrom3) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // F_DUPFD takes the lowest free descriptor from 900 up, far above the pipe's own.
    const int high = fcntl(fds[1], F_DUPFD, 900);
    ASSERT_GE(high, 900);
    const int pid = OLIBCProcFork(OLIBC_FORK_CLOSE_FDS);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int bad = 0;
        for (int fd : {fds[0], fds[1], high}) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) bad |= 1;
        }
        for (int fd = 0; fd <= 2; ++fd) {
            // 0, 1 and 2 must stay open, since closing starts at 3.
            if (fcntl(fd, F_GETFD) == -1) bad |= 2;
        }
        _exit(bad);
    }
    // The parent's copies are its own; the child's were closed separately.
    close(fds[0]);
    close(fds[1]);
    close(high);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcFork, DetachReturnsOneAndTheGrandchildIsNotOurs) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 0 in the grandchild; 1 in the parent once the intermediate child exits 0.
    const int rc = OLIBCProcFork(OLIBC_FORK_DETACH | OLIBC_FORK_SETSID);
    ASSERT_GE(rc, 0);
    if (rc == 0) {
        close(fds[0]);
        // The grandchild's parent id, and 1 if it leads its own session.
        int facts[2] = {static_cast<int>(getppid()), getsid(0) == getpid()};
        (void)!write(fds[1], facts, sizeof facts);
        _exit(0);
    }
    close(fds[1]);
    EXPECT_EQ(rc, 1);
    int facts[2] = {0, 0};
    // Waits on the pipe for the grandchild, which cannot be waited for because it is not this
    // process's child.
    ASSERT_EQ(read(fds[0], facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
    close(fds[0]);
    EXPECT_NE(facts[0], getpid());
    EXPECT_EQ(facts[1], 1) << "no new session";
    // The intermediate child was already reaped by OLIBCProcFork.
    ExpectNoChildren();
}

TEST(ProcFork, ForkCloseIOSilencesTheChild) {
    const int pid = OLIBCProcForkCloseIO();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct stat null_st, st;
        stat("/dev/null", &null_st);
        int bad = 0;
        for (int fd = 0; fd <= 2; ++fd) {
            // A stream counts as /dev/null when its device number matches.
            if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) bad = 1;
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
