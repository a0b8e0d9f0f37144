#include "lib/core/file_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/core/error.h"

namespace fs = std::filesystem;

namespace {

class FileCreateFresh : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/freshXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "list.tmp";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_, path_;
};

TEST_F(FileCreateFresh, ReplacesAPlantedLinkWithoutTouchingItsTarget) {
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, path_);
    int fd = OLIBCFileCreateFresh(path_.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_FALSE(fs::is_symlink(path_));
    EXPECT_EQ(fs::file_size(path_), 3u);
    EXPECT_EQ(fs::file_size(victim), 4u);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileCreateFresh, EmptiesAnOldFileAndRefusesADirectory) {
    std::ofstream(path_) << "old content";
    int fd = OLIBCFileCreateFresh(path_.c_str(), 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(fs::file_size(path_), 0u);

    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(OLIBCFileCreateFresh(path_.c_str(), 0644), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_OPEN));
    EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
