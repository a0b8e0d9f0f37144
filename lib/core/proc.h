// Child processes: the one place where the program creates them.
//
// A fork with child-preparation flags; run-and-wait wrappers that take the argument list
// directly (never a shell, no PATH search); a pipe opener returning a stream on the child's
// output or input with its matching close; read and write wrappers that retry when
// interrupted; and signalling a daemon through its pid file.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fork flags: what the child changes before it runs the program. The child applies them in
// this order: 0x80, 0x08, 0x02 or 0x04 (lock files), 0x01, 0x04 (descriptors), 0x40, 0x20,
// 0x10.
enum {
    OLIBC_FORK_STDIO_NULL = 0x01,    // /dev/null on standard input, output and error
    OLIBC_FORK_CLOSE_LOCKS = 0x02,   // close the thread's lock files
    OLIBC_FORK_CLOSE_FDS = 0x04,     // as 0x02, then close every descriptor from 3 up
    OLIBC_FORK_PATH_ENV = 0x08,      // clear the environment but for PATH
    OLIBC_FORK_CHDIR_ROOT = 0x10,    // change directory to "/"
    OLIBC_FORK_SETSID = 0x20,        // start a new session
    OLIBC_FORK_DETACH = 0x40,        // fork twice; the grandchild carries on
    OLIBC_FORK_NICE_RESET = 0x80,    // scheduling priority 0
    OLIBC_FORK_EXEC_DEFAULT = 0xbb,  // all but 0x04 and 0x40: the flags of OLIBCExec
};

// Flushes every output stream, forks and prepares the child. In the parent: the child's id,
// or with OLIBC_FORK_DETACH 1 when the intermediate child ended well and -1 otherwise. In
// the (grand)child: 0. -1 with OERR_FORK when fork fails.
[[nodiscard]] int OLIBCProcFork(int flags);

// Forks a child whose standard streams go to /dev/null. The child's id, 0 in the child, or
// -1 (logged, no error state).
[[nodiscard]] int OLIBCProcForkCloseIO(void);

// Runs the program at path (argv[0] is path itself, the null-terminated arguments follow)
// in a child prepared by flags, and waits for it. The exit status (255 when the program
// cannot be run), or -1 with OERR_EXEC when it cannot be started or waited for or dies by a
// signal. The caller's SIGCHLD disposition is kept and restored.
[[nodiscard]] int OLIBCProcExecl(const char *path, int flags, ...) __attribute__((sentinel));

// OLIBCProcExecl with flags 0xbb and up to four arguments; a list shorter than four ends
// with a null pointer.
[[nodiscard]] int OLIBCExec(const char *path, ...);

// Runs the program at path with the caller's vector (the caller supplies argv[0]) and its
// standard streams on /dev/null. With wait: the exit status, or -1. Without: the child is
// detached; 0, or -1 if it could not be started. No error state.
[[nodiscard]] int OLIBCProcExecArgv(const char *path, char *const argv[], int wait);

// Starts the program with a pipe as mode says: exactly one of 'r' (read its standard
// output) and 'w' (write its standard input); with 'r', 'E' captures standard error instead
// and 'B' both; 'e' keeps the caller's end close-on-exec. Close the stream with OLIBCPclose.
// Null with OERR_PARAM, OERR_SYSCALL, OERR_NOMEM, OERR_FORK or OERR_OPEN.
[[nodiscard]] FILE *OLIBCProcPopen(const char *path, const char *mode, char *const argv[]);

// OLIBCProcPopen with the vector path, the null-terminated arguments.
[[nodiscard]] FILE *OLIBCPopen(const char *path, const char *mode, ...) __attribute__((sentinel));

// Closes a stream of OLIBCProcPopen and waits for its child: the raw wait status, or -1
// with OERR_PARAM or OERR_NOT_CHILD (a stream not from OLIBCProcPopen is left open).
[[nodiscard]] int OLIBCPclose(FILE *stream);

// fgets and write, retried up to three times when interrupted; errno is kept as it was.
// Null or -1 with OERR_PARAM for a missing buffer or stream, a size below 1, a zero length
// or a negative descriptor.
[[nodiscard]] char *OLIBCProcFgets(char *buffer, int size, FILE *stream);
[[nodiscard]] ssize_t OLIBCProcWrite(int fd, const void *buffer, size_t length);

// The process id in the pid file at path; 0 if it holds no number, -1 if it cannot be
// opened. No error state.
[[nodiscard]] int OLIBCProcPidFileRead(const char *path);

// Sends signal to the process named by the pid file. 0, or -1 with OERR_PARAM, OERR_OPEN
// (no process id in the file) or OERR_SYSCALL (kill failed; errno tells why).
int OLIBCProcSignalByPidFile(const char *path, int signal);

// 1 if the process named by the pid file exists, else 0.
[[nodiscard]] int OLIBCProcAliveByPidFile(const char *path);

#ifdef __cplusplus
}
#endif
