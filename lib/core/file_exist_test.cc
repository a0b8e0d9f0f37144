/*
 * Tests marker files. OLIBCFileExist reports 1 only when stat resolves the path to a regular file.
 * OLIBCFileTouch creates an empty file where none is, and leaves an existing file's content and
 * times as they were. Where no file can be made, it fails without setting error state. Each test
 * works in its own directory, made under /tmp by mkdtemp in SetUp and removed in TearDown.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"

namespace {

class MarkerFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/marker_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        // The single quotes hold because a name made by mkdtemp contains no quote.
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const char *name) const { return dir_ + "/" + name; }
    void Write(const char *name, const char *text) const { std::ofstream(Path(name)) << text; }
    std::string Read(const char *name) const {
        std::ifstream in(Path(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

TEST_F(MarkerFile, ExistIsTrueOnlyForRegularFiles) {
    Write("file", "x");
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // "link" resolves to a regular file and so counts as one; "dangling" resolves to nothing and
    // does not.
    ASSERT_EQ(symlink(Path("file").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
    static const struct {
        const char *name;
        int expected;
    } kCases[] = {
        {"file", 1}, {"link", 1}, {"dir", 0}, {"dangling", 0}, {"missing", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OLIBCFileExist(Path(c.name).c_str()), c.expected);
    }
    EXPECT_EQ(OLIBCFileExist(nullptr), 0);
}

TEST_F(MarkerFile, TouchCreatesAnEmptyFile) {
    ASSERT_EQ(OLIBCFileTouch(Path("marker").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("marker").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(MarkerFile, TouchLeavesAnExistingFileAndItsTimesAlone) {
    Write("marker", "kept");
    // A fixed time far in the past shows whether Touch rewrote the file's times.
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(Path("marker").c_str(), &old), 0);
    ASSERT_EQ(OLIBCFileTouch(Path("marker").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("marker").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(Read("marker"), "kept");
}

TEST_F(MarkerFile, TouchFailsWhereNoFileCanBeMade) {
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("dangling").c_str()), 0);
    static const char *const kCases[] = {"missing/marker", "dir", "dangling"};
    // A missing parent directory, an existing directory and a dangling link each make the open
    // fail; the link is refused because the open does not follow a final link.
    for (const char *name : kCases) {
        SCOPED_TRACE(name);
        // The error state is cleared first, so the check below sees only what Touch set.
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileTouch(Path(name).c_str()), -1);
        EXPECT_EQ(OLIBCErrGet(), 0u) << "no error state for a file that cannot be made";
    }
    // A planted link must not make the file appear at its target.
    EXPECT_EQ(access(Path("target").c_str(), F_OK), -1);
}

TEST_F(MarkerFile, TouchOfNullPathIsAParameterError) {
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

}  // namespace
