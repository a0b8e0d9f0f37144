/*
 * Runs ORVAFSMkdirP inside a fresh directory that mkdtemp makes for each test; TearDown removes it
 * with all its contents. The cases cover doubled and trailing slashes, directories that already
 * exist, a file in the way with the error and end position it yields, the replace flag, exact
 * modes against the umask, the owner of new directories, null and empty paths, and a dangling
 * symbolic link.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/core/error.h"
#include "lib/storage/fs_info.h"

namespace {

class MkdirP : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fs_mkdir_p_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Path(const std::string &rel) const { return dir_ + "/" + rel; }
    static void WriteFile(const std::string &path) { std::ofstream(path) << "x"; }
    static bool IsDir(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static mode_t ModeOf(const std::string &path) {
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permissions plus the setuid,
        // setgid and sticky bits.
        return st.st_mode & 07777;
    }
    std::string dir_;
};

TEST_F(MkdirP, CreatesEveryMissingParent) {
    const std::string path = Path("a/b//c/");
    const char *end = nullptr;
    ASSERT_EQ(ORVAFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(Path("a/b/c")));
    EXPECT_EQ(end, path.c_str() + path.size());
}

TEST_F(MkdirP, ExistingDirectoryIsLeftAsItIs) {
    ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
    // Mode 0755 applies only to directories the call creates, so the existing 0700 stays.
    ASSERT_EQ(ORVAFSMkdirP(Path("d").c_str(), nullptr, 0, -1, -1, 0755), 0);
    EXPECT_EQ(ModeOf(Path("d")), 0700u);
}

TEST_F(MkdirP, NonDirectoryInTheWayFailsWithItsPosition) {
    WriteFile(Path("file"));
    struct Row {
        const char *rel;
        int err;
        uint32_t state;
        const char *failing;  // the prefix up to the end position
    } rows[] = {
        {"file/sub/deeper", ENOTDIR, OERR_PATH_NOT_DIR, "file"},
        {"file", EEXIST, OERR_NOT_DIR, "file"},
        {"file/", EEXIST, OERR_NOT_DIR, "file"},
    };
    // Whether the file is a parent or the path itself, with or without a trailing slash, the end
    // pointer stops just past "file", and without the replace flag the file is left in place.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rel);
        const std::string path = Path(row.rel);
        const char *end = nullptr;
        errno = 0;
        EXPECT_EQ(ORVAFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), -1);
        EXPECT_EQ(errno, row.err);
        EXPECT_EQ(OLIBCErrGet(), row.state);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(std::string(path.c_str(), end), Path(row.failing));
        EXPECT_FALSE(IsDir(Path("file")));
    }
}

TEST_F(MkdirP, ReplaceFlagTurnsAFileIntoADirectory) {
    WriteFile(Path("file"));
    ASSERT_EQ(ORVAFSMkdirP(Path("file/sub").c_str(), nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(Path("file/sub")));
}

TEST_F(MkdirP, ExactModeIgnoresUmaskAndRestoresIt) {
    // With umask 022 an exact 0777 still yields 0777 at both levels, and umask(old) returning 022
    // shows the call put the caller's mask back.
    const mode_t old = umask(022);
    ASSERT_EQ(ORVAFSMkdirP(Path("m1/m2").c_str(), nullptr, 0, -1, -1, 0777), 0);
    EXPECT_EQ(ModeOf(Path("m1")), 0777u);
    EXPECT_EQ(ModeOf(Path("m1/m2")), 0777u);
    EXPECT_EQ(umask(old), 022u);
    // Mode -1: 0777 under the umask.
    umask(027);
    ASSERT_EQ(ORVAFSMkdirP(Path("u1").c_str(), nullptr, 0, -1, -1, -1), 0);
    // 0777 masked by 027 gives 0750.
    EXPECT_EQ(ModeOf(Path("u1")), 0750u);
    umask(old);
}

// A gid of -1 beside a given uid means the process's own group, and the parent that already
// existed keeps root as its owner.
TEST_F(MkdirP, OwnerOfCreatedDirectories) {
    if (geteuid() != 0) GTEST_FAIL() << "needs root to give directories another owner";
    ASSERT_EQ(mkdir(Path("kept").c_str(), 0755), 0);
    ASSERT_EQ(ORVAFSMkdirP(Path("kept/new").c_str(), nullptr, 0, 1234, -1, -1), 0);
    struct stat st;
    ASSERT_EQ(stat(Path("kept/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, getgid());
    ASSERT_EQ(stat(Path("kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // existing directories keep theirs
}

TEST_F(MkdirP, NullOrEmptyPathIsAParameterError) {
    EXPECT_EQ(ORVAFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Setting OERR_NOMEM first shows that the empty path itself sets OERR_PARAM, rather than the
    // earlier state being left in place.
    OLIBC_ERR_SET(OERR_NOMEM);
    EXPECT_EQ(ORVAFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

TEST_F(MkdirP, UncreatableDirectoryFailsWithMkdirState) {
    // A dangling symbolic link exists for mkdir but is no directory for stat.
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    const std::string path = Path("dangling/x");
    const char *end = nullptr;
    // stat of "dangling" fails, mkdir fails because the link exists, and IsDir is false, so the
    // end stops past "dangling" with OERR_MKDIR.
    EXPECT_EQ(ORVAFSMkdirP(path.c_str(), &end, 0, -1, -1, -1), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_MKDIR));
    EXPECT_EQ(std::string(path.c_str(), end), Path("dangling"));
}

}  // namespace
