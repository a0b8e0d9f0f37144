/*
 * Tests the per-thread error state and the log-line appender. Fresh threads show the empty initial
 * state and that one thread's failure stays invisible to others. The tests also check that a later
 * successful OLIBCErrorLogSet leaves an earlier failure in place. A fixture gives each log test
 * its own temporary directory and removes the file and directory afterwards.
 */
#include "lib/core/error.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string FormatState() {
    char buf[128];
    // Formats through the same macro pair callers use, so the expected strings check the shared
    // format.
    snprintf(buf, sizeof buf, OERR_FMT, OERR_ARGS);
    return buf;
}

TEST(ErrorState, EmptyBeforeAnyFailureInThisThread) {
    // A new thread is used because this thread's state may already hold a failure set by earlier
    // tests.
    std::thread([] {
        EXPECT_EQ(OLIBCErrGet(), 0u);
        EXPECT_EQ(OLIBCErrFileGet(), nullptr);
        EXPECT_EQ(OLIBCErrLineGet(), 0);
    }).join();
}

TEST(ErrorState, KeptAfterALaterSuccessAndPerThread) {
    std::thread([] {
        OLIBCErrSet(OERR_PARAM, "lib/core/x.cc", 12);
        char dir[] = "/tmp/errstateXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string path = std::string(dir) + "/log";
        // A successful call records nothing, so the state set above must still be there
        // afterwards.
        ASSERT_EQ(OLIBCErrorLogSet(path.c_str(), "ok"), 0);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
        EXPECT_STREQ(OLIBCErrFileGet(), "lib/core/x.cc");
        EXPECT_EQ(OLIBCErrLineGet(), 12);
        // The inner thread has its own, never-set state.
        std::thread([] { EXPECT_EQ(OLIBCErrGet(), 0u); }).join();
        unlink(path.c_str());
        rmdir(dir);
    }).join();
}

TEST(ErrorState, CodesPrintAsFourUpperCaseHexDigits) {
    OLIBCErrSet(OERR_PARAM, "f.cc", 7);
    // OERR_PARAM is 0x0D00, and %04X keeps its leading zero.
    EXPECT_EQ(FormatState(), "[0x0D00 f.cc:7]");
    OLIBCErrSet(OERR_OUTPUT_SMALL, "g.cc", 9);
    EXPECT_EQ(FormatState(), "[0xBF00 g.cc:9]");
}

class ErrorLogSet : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        path_ = std::string(dir_) + "/orvaupdate.log";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_);
    }
    // mkdtemp rewrites the XXXXXX in this writable array, giving each test its own directory.
    char dir_[32] = "/tmp/errlogXXXXXX";
    std::string path_;
};

TEST_F(ErrorLogSet, AppendsTextAndNewlineAfterEarlierContent) {
    ASSERT_EQ(OLIBCErrorLogSet(path_.c_str(), "first"), 0);
    ASSERT_EQ(OLIBCErrorLogSet(path_.c_str(), "second line"), 0);
    EXPECT_EQ(ReadAll(path_), "first\nsecond line\n");
}

TEST_F(ErrorLogSet, MissingDirectoryIsAnOpenFailure) {
    std::string missing = std::string(dir_) + "/nodir/log";
    EXPECT_EQ(OLIBCErrorLogSet(missing.c_str(), "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_OPEN));
    // The recorded file comes from __FILE__ at the failing spot, so it names the appender's
    // source.
    EXPECT_NE(std::string(OLIBCErrFileGet()).find("error_log_set.cc"), std::string::npos);
}

TEST_F(ErrorLogSet, NullArgumentsAreParameterFailures) {
    EXPECT_EQ(OLIBCErrorLogSet(path_.c_str(), nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Cleared by hand so the next check cannot pass on the state left by the previous call.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Neither rejected call may have created the log file.
    EXPECT_EQ(access(path_.c_str(), F_OK), -1);
}

}  // namespace
