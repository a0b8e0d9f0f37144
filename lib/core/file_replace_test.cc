#include "lib/core/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/core/error.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(FileReplaceTempPath, PrefixesTheNameInTheSameDirectory) {
    struct Row {
        const char *path;
        size_t size;
        int result;
        const char *temp;
        uint32_t error;
    } rows[] = {
        {"/tmp/bootmnt/zImage", 64, 0, "/tmp/bootmnt/.orva-new.zImage", 0},
        {"/tmp/bootmnt/EFI/boot/OrvaBootLoader.conf", 64, 0,
         "/tmp/bootmnt/EFI/boot/.orva-new.OrvaBootLoader.conf", 0},
        {"checksum.orva", 64, 0, ".orva-new.checksum.orva", 0},
        {"/tmp/bootmnt/", 64, -1, "", OERR_PARAM},
        {"/tmp/bootmnt/zImage", 29, -1, "", OERR_BUFFER_SMALL},  // one short
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        char out[64] = "";
        EXPECT_EQ(OLIBCFileReplaceTempPath(row.path, out, row.size), row.result);
        if (row.result == 0) {
            EXPECT_STREQ(out, row.temp);
        } else {
            EXPECT_EQ(OLIBCErrGet(), row.error);
        }
    }
}

class FileReplace : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/replaceXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Temp(const std::string &name) const { return dir_ / (".orva-new." + name); }
    fs::path dir_;
};

TEST_F(FileReplace, ContentReplacesTheFileAndLeavesNoTemporary) {
    fs::path list = dir_ / "checksum.orva";
    std::ofstream(list) << "old entry with a longer text\n";
    // A link planted at the temporary's name is removed, never written through.
    fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, Temp("checksum.orva"));

    ASSERT_EQ(OLIBCFileReplaceContent(list.c_str(), "new\n", 4, 0640), 0);
    EXPECT_EQ(Read(list), "new\n");
    EXPECT_EQ(Read(victim), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temp("checksum.orva"))));
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileReplace, ContentThatCannotBeRenamedLeavesTheOldFile) {
    // The name is a non-empty directory: rename fails, the temporary goes.
    fs::path target = dir_ / "busy";
    fs::create_directories(target / "inside");
    EXPECT_EQ(OLIBCFileReplaceContent(target.c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(OLIBCErrGet(), OERR_RENAME);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_FALSE(fs::exists(Temp("busy")));
}

TEST_F(FileReplace, CommitRenamesEveryTemporaryInOrder) {
    for (const char *name : {"zImage", "rd.gz", "checksum.orva"}) {
        std::ofstream(dir_ / name) << "old " << name;
        std::ofstream(Temp(name)) << "new " << name;
    }
    std::string paths[] = {(dir_ / "zImage").string(), (dir_ / "rd.gz").string(),
                           (dir_ / "checksum.orva").string()};
    const char *argv[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    ASSERT_EQ(OLIBCFileReplaceCommit(argv, 3), 0);
    for (const char *name : {"zImage", "rd.gz", "checksum.orva"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Read(dir_ / name), std::string("new ") + name);
        EXPECT_FALSE(fs::exists(Temp(name)));
    }
}

TEST_F(FileReplace, CommitWithAMissingTemporaryRenamesNothing) {
    std::ofstream(dir_ / "zImage") << "old kernel";
    std::ofstream(Temp("zImage")) << "new kernel";
    std::ofstream(dir_ / "rd.gz") << "old ram disk";  // its temporary was never written
    std::string paths[] = {(dir_ / "zImage").string(), (dir_ / "rd.gz").string()};
    const char *argv[] = {paths[0].c_str(), paths[1].c_str()};
    EXPECT_EQ(OLIBCFileReplaceCommit(argv, 2), -1);
    EXPECT_EQ(OLIBCErrGet(), OERR_OPEN);
    EXPECT_EQ(Read(dir_ / "zImage"), "old kernel");
    EXPECT_EQ(Read(dir_ / "rd.gz"), "old ram disk");
}

TEST_F(FileReplace, SweepRemovesOnlyTemporaries) {
    std::ofstream(dir_ / "zImage") << "kernel";
    std::ofstream(dir_ / ".hidden") << "not ours";
    std::ofstream(Temp("zImage")) << "half a kern";
    std::ofstream(Temp("checksum.orva")) << "half a li";
    fs::create_directories(dir_ / "EFI");
    std::ofstream(dir_ / "EFI" / ".orva-new.conf") << "another directory";
    EXPECT_EQ(OLIBCFileReplaceSweep(dir_.c_str()), 2);
    EXPECT_TRUE(fs::exists(dir_ / "zImage"));
    EXPECT_TRUE(fs::exists(dir_ / ".hidden"));
    EXPECT_TRUE(fs::exists(dir_ / "EFI" / ".orva-new.conf"));
    EXPECT_FALSE(fs::exists(Temp("zImage")));
    EXPECT_FALSE(fs::exists(Temp("checksum.orva")));
    EXPECT_EQ(OLIBCFileReplaceSweep(dir_.c_str()), 0);
    EXPECT_EQ(OLIBCFileReplaceSweep((dir_ / "missing").c_str()), -1);
    EXPECT_EQ(OLIBCErrGet(), OERR_OPEN);
}

}  // namespace
