/*
 * Tests the pipe streams, the retrying read and write wrappers and the spawning routines by
 * running real programs such as /bin/sh and /bin/cat. Helpers count the process's open descriptors
 * through /proc/self/fd and use a non-blocking waitpid to check that every child has been reaped.
 * Most tests read a child's output to end of file, close the stream with OLIBCPclose and check the
 * wait status it returns. The argument checks clear the error state first and then read the code
 * left behind.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/proc.h"

namespace {

// Counts the entries of /proc/self/fd other than . and ..; the directory stream's own descriptor
// is counted as well, the same on every call, so two counts still compare evenly.
int CountOpenFds() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

// waitpid on any child fails with ECHILD only when no child is left, whether running or a zombie;
// WNOHANG makes a still-running child show up as a return of 0 instead of blocking.
void ExpectNoChildren() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child is left behind";
    EXPECT_EQ(errno, ECHILD);
}

// A line longer than 255 bytes arrives in pieces, which the concatenation joins back; the loop
// stops at end of file or on a read error.
std::string ReadAll(FILE *stream) {
    std::string text;
    char line[256];
    while (OLIBCProcFgets(line, sizeof line, stream) != nullptr) text += line;
    return text;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes to standard output and standard error in a fixed order and exits with 4, so each mode's
// captured text and the exit status can be checked together.
constexpr char kBothStreams[] = "echo one; echo err >&2; echo two; exit 4";

TEST(ProcPopen, ModeSelectsTheCapturedStreams) {
    // Plain r takes only standard output, E takes standard error instead, and B takes both on one
    // pipe, which puts err between one and two; the flag letters may come in any order.
    static const struct {
        const char *mode;
        const char *expected;
    } kCases[] = {
        {"r", "one\ntwo\n"},       {"re", "one\ntwo\n"},      {"rE", "err\n"},
        {"rB", "one\nerr\ntwo\n"}, {"Br", "one\nerr\ntwo\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.mode);
        FILE *stream = OLIBCPopen("/bin/sh", c.mode, "-c", kBothStreams, nullptr);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadAll(stream), c.expected);
        const int status = OLIBCPclose(stream);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 4);
    }
    ExpectNoChildren();
}

TEST(ProcPopen, CallersEndIsInheritableUnlessModeHasE) {
    // e keeps close-on-exec on the caller's end; without it the flag is cleared, so a later exec
    // in this process would inherit the descriptor.
    static const struct {
        const char *mode;
        bool cloexec;
    } kCases[] = {{"r", false}, {"re", true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.mode);
        FILE *stream = OLIBCPopen("/bin/true", c.mode, nullptr);
        ASSERT_NE(stream, nullptr);
        const int flags = fcntl(fileno(stream), F_GETFD);
        EXPECT_EQ((flags & FD_CLOEXEC) != 0, c.cloexec);
        EXPECT_EQ(OLIBCPclose(stream), 0);
    }
}

TEST(ProcPopen, WriteModeFeedsTheChildsStandardInput) {
    char dir[] = "/tmp/popen_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    // In write mode the pipe is the child's standard input, not its standard output, so the echo
    // must not reach the file; the file may hold only what came through the pipe.
    const std::string script = "cat > '" + out + "'; echo noise";
    FILE *stream = OLIBCPopen("/bin/sh", "w", "-c", script.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_GT(fputs("hello\n", stream), 0);
    // Closing the stream gives cat end of file, and OLIBCPclose then waits for the child, so the
    // file is complete before it is read.
    EXPECT_EQ(OLIBCPclose(stream), 0);
    EXPECT_EQ(ReadFile(out), "hello\n");
    unlink(out.c_str());
    rmdir(dir);
}

TEST(ProcPopen, BadArgumentsAreRefused) {
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // The refused modes have both directions or neither, an unknown letter, the wrong case or a
    // trailing space.
    static const char *const kModes[] = {"rw", "", "x", "rx", "R", "W", "wr", "rE "};
    for (const char *mode : kModes) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCProcPopen("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    }
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPopen(nullptr, "r", argv), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPopen("/bin/true", nullptr, argv), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPopen("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Every refused call must fail before any fork takes place.
    ExpectNoChildren();
}

TEST(ProcPopen, MissingProgramShowsAsExitStatus127) {
    // The fork still succeeds, so a stream comes back; the failed exec shows only as an empty read
    // and exit status 127.
    FILE *stream = OLIBCPopen("/nonexistent/program", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream), "");
    const int status = OLIBCPclose(stream);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProcPopen, OutputClosedEarlyEndsTheChildBySigpipe) {
    // yes writes without end; closing the read end after one line makes its next write raise
    // SIGPIPE, which shows in the wait status.
    FILE *stream = OLIBCPopen("/usr/bin/yes", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    char line[16];
    ASSERT_NE(OLIBCProcFgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "y\n");
    const int status = OLIBCPclose(stream);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    ExpectNoChildren();
}

TEST(ProcPclose, ForeignStreamIsRefusedAndLeftOpen) {
    FILE *foreign = fopen("/dev/null", "r");
    ASSERT_NE(foreign, nullptr);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCPclose(foreign), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_NOT_CHILD));
    // F_GETFD succeeds only on an open descriptor, which shows that the refused stream was left
    // open.
    EXPECT_NE(fcntl(fileno(foreign), F_GETFD), -1) << "the stream was closed";
    EXPECT_EQ(fclose(foreign), 0);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCPclose(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

// A pipe child must not hold the caller's end of another open pipe: a child holding the
// write end given to `cat` would keep cat from ever seeing end of file.
TEST(ProcPopen, ChildHoldsNoOtherPipe) {
    // cat reads until end of file, so a copy of this write end held by any other process would
    // keep it from ever finishing.
    FILE *writer = OLIBCPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(writer, nullptr);
    char link[64] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(writer));
    // The link reads pipe:[inode], which names the same pipe in any process's descriptor listing.
    ASSERT_GT(readlink(self.c_str(), link, sizeof link - 1), 0);
    // $$ is the shell's own pid, so the listing shows the descriptors the lister child holds.
    FILE *lister = OLIBCPopen("/bin/sh", "r", "-c", "ls -l /proc/$$/fd", nullptr);
    ASSERT_NE(lister, nullptr);
    const std::string listing = ReadAll(lister);
    EXPECT_NE(listing.find("pipe:["), std::string::npos) << listing;  // its own output pipe
    EXPECT_EQ(listing.find(link), std::string::npos) << link << " inherited:\n" << listing;
    EXPECT_EQ(OLIBCPclose(lister), 0);
    EXPECT_EQ(OLIBCPclose(writer), 0);
    ExpectNoChildren();
}

// The handler is empty; installing any handler makes SIGALRM interrupt the read instead of ending
// the process.
void NoteSignal(int) {}

TEST(ProcFgets, InterruptedReadIsRetried) {
    FILE *stream = OLIBCPopen("/bin/sh", "r", "-c", "sleep 0.2; echo late", nullptr);
    ASSERT_NE(stream, nullptr);
    struct sigaction action = {}, saved;
    action.sa_handler = NoteSignal;  // no SA_RESTART: the read fails with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &saved);
    struct itimerval timer = {};
    // The single 50 ms alarm fires inside the 200 ms sleep, while fgets is blocked on the empty
    // pipe.
    timer.it_value.tv_usec = 50 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    char line[32] = {};
    // A sentinel value: the wrapper must give the caller back its own errno, even after it has
    // retried past EINTR.
    errno = 1234;
    EXPECT_EQ(OLIBCProcFgets(line, sizeof line, stream), line);
    EXPECT_EQ(errno, 1234);
    EXPECT_STREQ(line, "late\n");
    sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(OLIBCPclose(stream), 0);
}

TEST(ProcFgets, AndWriteRefuseBadArguments) {
    char buffer[8];
    FILE *stream = fopen("/dev/null", "r");
    ASSERT_NE(stream, nullptr);
    static const struct {
        const char *name;
        char *buffer;
        int size;
        FILE *stream;
    } kFgets[] = {
        {"null buffer", nullptr, 8, stream},
        {"size 0", buffer, 0, stream},
        {"negative size", buffer, -1, stream},
        {"null stream", buffer, 8, nullptr},
    };
    for (const auto &c : kFgets) {
        SCOPED_TRACE(c.name);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCProcFgets(c.buffer, c.size, c.stream), nullptr);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    }
    fclose(stream);
    static const struct {
        const char *name;
        int fd;
        const void *buffer;
        size_t length;
    } kWrite[] = {
        {"negative descriptor", -1, "x", 1},
        {"null buffer", 1, nullptr, 1},
        {"zero length", 1, "x", 0},
    };
    for (const auto &c : kWrite) {
        SCOPED_TRACE(c.name);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCProcWrite(c.fd, c.buffer, c.length), -1);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    }
    // A valid write to /dev/null checks the success path: all three bytes written and errno
    // unchanged.
    const int null_fd = open("/dev/null", O_WRONLY);
    errno = 4321;
    EXPECT_EQ(OLIBCProcWrite(null_fd, "abc", 3), 3);
    EXPECT_EQ(errno, 4321);
    close(null_fd);
}

// Every spawning routine, a thousand children in all: each is waited for and no
// descriptor stays open. A program that cannot be run keeps the loop fast; the parent's
// side is the same whatever the child does.
TEST(ProcSpawn, NoDescriptorLeaksAcrossAThousandSpawns) {
    // The baseline is taken before any spawn, so a descriptor left open by one shows up as a
    // difference at the end.
    const int fds = CountOpenFds();
    ASSERT_GT(fds, 0);
    char *const argv[] = {const_cast<char *>("missing"), nullptr};
    for (int i = 0; i < 200; ++i) {
        // Each exec routine returns 255 for a program that cannot be run, while the pipe child
        // exits with 127; every round checks both.
        ASSERT_EQ(OLIBCExec("/nonexistent/program", nullptr), 255);
        ASSERT_EQ(OLIBCProcExecl("/nonexistent/program", OLIBC_FORK_CLOSE_FDS, nullptr), 255);
        ASSERT_EQ(OLIBCProcExecArgv("/nonexistent/program", argv, 1), 255);
        FILE *stream = OLIBCPopen("/nonexistent/program", "r", nullptr);
        ASSERT_NE(stream, nullptr);
        const int status = OLIBCPclose(stream);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);
        // Each round also makes a successful run, which must still return 0 after the failed ones.
        ASSERT_EQ(OLIBCExec("/bin/true", nullptr), 0);
    }
    EXPECT_EQ(CountOpenFds(), fds);
    ExpectNoChildren();
}

}  // namespace
