/*
 * Tests the pid-file reader and the signalling built on it against real files, in a fresh
 * temporary directory made for each test. Each test writes its files through the fixture, then
 * checks the return values. For failures it also checks the error code read with OLIBCErrGet,
 * after first clearing the state with OLIBCErrSet. The signalling test uses the test's own pid and
 * a forked child that waits for a signal, and it reaps that child before probing the stale pid
 * file.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/proc.h"

namespace {

class PidFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the name of the
        // directory it created.
        char tmpl[] = "/tmp/pidfile_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The single quotes keep the path one shell word; mkdtemp fills the XXXXXX only with
        // letters and digits.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Write(const std::string &text) {
        // Each call makes a new file pid1, pid2 and so on, so no two cases ever share a file.
        const std::string path = dir_ + "/pid" + std::to_string(++files_);
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
    int files_ = 0;
};

TEST_F(PidFile, ReadGivesTheStoredNumber) {
    // The cases follow fscanf's %u: leading whitespace and newlines are skipped ("\n\n5\n" gives
    // 5), reading stops at the first non-digit ("9 10" gives 9), and text with no number gives 0.
    static const struct {
        const char *text;
        int expected;
    } kCases[] = {
        {"123\n", 123}, {"77", 77},    {"", 0},        {"abc\n", 0},
        {"  42\n", 42}, {"9 10\n", 9}, {"\n\n5\n", 5},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << "\"" << c.text << "\"");
        EXPECT_EQ(OLIBCProcPidFileRead(Write(c.text).c_str()), c.expected);
    }
    // Clears the error state, so the last check shows that a missing or null path returns -1
    // without setting an error.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcPidFileRead((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(OLIBCProcPidFileRead(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), 0u);
}

TEST_F(PidFile, SignalReachesTheNamedProcess) {
    const std::string own = Write(std::to_string(getpid()) + "\n");
    EXPECT_EQ(OLIBCProcSignalByPidFile(own.c_str(), 0), 0);
    EXPECT_EQ(OLIBCProcAliveByPidFile(own.c_str()), 1);

    // The child blocks in pause; SIGTERM's default action ends it there, so _exit runs only if a
    // caught signal wakes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Written without a trailing newline, which the reader accepts too.
    const std::string path = Write(std::to_string(child));
    EXPECT_EQ(OLIBCProcSignalByPidFile(path.c_str(), SIGTERM), 0);
    int status = 0;
    // Reaping must come before the next probe, because an unreaped child still holds its pid and
    // kill with signal 0 would succeed on it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    // The process is gone now.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcSignalByPidFile(path.c_str(), 0), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_SYSCALL));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(OLIBCProcAliveByPidFile(path.c_str()), 0);
}

TEST_F(PidFile, SignalRefusesBadArgumentsAndFilesWithoutAProcess) {
    // 4294967295 is the largest %u value and becomes -1 as an int, which counts as no process. The
    // negative-signal case is refused as OERR_PARAM before the file is read.
    static const struct {
        const char *name;
        const char *text;  // null: no file
        int signal;
        uint32_t err;
    } kCases[] = {
        {"empty file", "", 0, OERR_OPEN},
        {"zero", "0\n", 0, OERR_OPEN},
        {"beyond the id range", "4294967295\n", 0, OERR_OPEN},
        {"missing file", nullptr, 0, OERR_OPEN},
        {"negative signal", "0\n", -1, OERR_PARAM},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // A null text stands for a path that is never written, so opening it fails.
        const std::string path = c.text ? Write(c.text) : dir_ + "/missing";
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCProcSignalByPidFile(path.c_str(), c.signal), -1);
        EXPECT_EQ(OLIBCErrGet(), c.err);
        // The alive check maps each of these failures to 0.
        EXPECT_EQ(OLIBCProcAliveByPidFile(path.c_str()), 0);
    }
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

}  // namespace
