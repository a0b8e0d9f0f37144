// The wait for the decompression child: only an exit with status 0 that was seen counts.
// The staging stage itself runs in the appliance sandbox (tests/e2e/update_run_test.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "updater/staging_internal.h"

namespace {

// A child that sleeps for ms milliseconds, then exits with status or raises signal.
pid_t Child(int ms, int status, int signal = 0) {
    pid_t pid = fork();
    if (pid == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        if (signal != 0) raise(signal);
        _exit(status);
    }
    return pid;
}

TEST(WaitDecompression, OnlyASeenExitWithStatusZeroIsSuccess) {
    struct Row {
        const char *what;
        int status;
        int signal;
        bool success;
    } rows[] = {
        {"exit 0", 0, 0, true},
        {"exit 1", 1, 0, false},
        {"killed", 0, SIGKILL, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int reports = 0;
        pid_t pid = Child(1200, row.status, row.signal);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(UPDTWaitDecompression(pid, [&reports] { ++reports; }), row.success);
        // Reported while it ran (a second or two), not after.
        EXPECT_GE(reports, 1);
        EXPECT_LE(reports, 3);
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
    }
}

// A child whose status someone else took (or one that is none of ours) never counts as a
// finished archive.
TEST(WaitDecompression, ALostStatusIsAFailure) {
    pid_t pid = Child(0, 0);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(UPDTWaitDecompression(pid, [] {}));

    // With SIGCHLD ignored the kernel reaps the child itself: its status is lost.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    pid = Child(300, 0);
    bool success = UPDTWaitDecompression(pid, [] {});
    ASSERT_EQ(sigaction(SIGCHLD, &old, nullptr), 0);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(success);
}

}  // namespace
