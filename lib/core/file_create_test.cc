#include "lib/core/file_create.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class FileCreateFresh : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/freshXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // What a link may point at: a file and a directory with a file, outside the
        // directory that holds the fixed name.
        outside_ = dir_ / "outside";
        fs::create_directories(outside_ / "sub");
        std::ofstream(outside_ / "victim") << "keep";
        std::ofstream(outside_ / "sub" / "inner") << "keep too";
        fs::create_directory(dir_ / "tmp");
        path_ = dir_ / "tmp" / "list.tmp";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The outside files are as they were.
    void ExpectOutsideIntact() const {
        EXPECT_EQ(Read(outside_ / "victim"), "keep");
        EXPECT_EQ(Read(outside_ / "sub" / "inner"), "keep too");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 2);
    }
    // Creates the file afresh, writes to it and checks that a new regular file of its own,
    // with nothing else beside it, now holds what was written.
    void ExpectCreatedFresh() {
        orva::UniqueFd fd(OLIBCFileCreateFresh(path_.c_str(), 0600));
        ASSERT_TRUE(fd) << strerror(errno);
        ASSERT_TRUE(orva::WriteAll(fd.Get(), "new", 3));
        struct stat st;
        ASSERT_EQ(lstat(path_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(Read(path_), "new");
        // Read back through the same descriptor (the checksum verifier does).
        char back[4] = {};
        EXPECT_EQ(pread(fd.Get(), back, 3, 0), 3);
        EXPECT_STREQ(back, "new");
        EXPECT_EQ(
            std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
            1);
    }

    fs::path dir_, outside_, path_;
};

// Every kind of entry that may be planted at the name: removed without being followed, and a
// file of our own created in its place; nothing it named or held outside is touched.
TEST_F(FileCreateFresh, ReplacesWhateverLiesAtTheNameWithoutFollowingIt) {
    struct Row {
        const char *kind;
        std::function<void(const fs::path &, const fs::path &)> plant;  // (name, outside)
    } rows[] = {
        {"nothing", [](const fs::path &, const fs::path &) {}},
        {"old file", [](const fs::path &p, const fs::path &) { std::ofstream(p) << "old"; }},
        {"link to a file",
         [](const fs::path &p, const fs::path &o) { fs::create_symlink(o / "victim", p); }},
        {"link to a directory",
         [](const fs::path &p, const fs::path &o) { fs::create_directory_symlink(o / "sub", p); }},
        {"dangling link",
         [](const fs::path &p, const fs::path &o) { fs::create_symlink(o / "absent", p); }},
        {"hard link",
         [](const fs::path &p, const fs::path &o) { fs::create_hard_link(o / "victim", p); }},
        {"FIFO",
         [](const fs::path &p, const fs::path &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"socket",
         [](const fs::path &p, const fs::path &) {
             orva::UniqueFd s(socket(AF_UNIX, SOCK_STREAM, 0));
             struct sockaddr_un addr {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.native().size(), sizeof addr.sun_path);
             strcpy(addr.sun_path, p.c_str());
             ASSERT_EQ(bind(s.Get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
         }},
        {"device node",
         [](const fs::path &p, const fs::path &) {
             ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "needs root";
         }},
        {"empty directory", [](const fs::path &p, const fs::path &) { fs::create_directory(p); }},
        // A tree with a file, a nested directory, and links to the outside file and directory:
        // the links go, what they name stays.
        {"directory with content",
         [](const fs::path &p, const fs::path &o) {
             fs::create_directories(p / "a" / "b");
             std::ofstream(p / "file") << "x";
             std::ofstream(p / "a" / "b" / "deep") << "y";
             fs::create_symlink(o / "victim", p / "a" / "to-file");
             fs::create_directory_symlink(o / "sub", p / "a" / "b" / "to-dir");
             fs::create_directory_symlink(o, p / "up");
             ASSERT_EQ(mkfifo((p / "a" / "fifo").c_str(), 0666), 0);
             fs::permissions(p / "a", fs::perms::owner_read | fs::perms::owner_exec);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.kind);
        row.plant(path_, outside_);
        ExpectCreatedFresh();
        ExpectOutsideIntact();
        fs::remove(path_);
    }
}

// A tree nested deeper than is descended into is renamed aside: the name is free and nothing
// in the tree is followed.
TEST_F(FileCreateFresh, MovesAsideATreeTooDeepToRemove) {
    fs::path deep = path_;
    for (int i = 0; i < 80; ++i) deep /= "d";
    fs::create_directories(deep);
    fs::create_directory_symlink(outside_, deep / "up");
    orva::UniqueFd fd(OLIBCFileCreateFresh(path_.c_str(), 0644));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
    ExpectOutsideIntact();
}

TEST_F(FileCreateFresh, RefusesANameThatIsNoFile) {
    EXPECT_EQ(OLIBCFileCreateFresh(nullptr, 0644), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCFileCreateFresh((dir_.string() + "/").c_str(), 0644), -1);
    EXPECT_EQ(OLIBCFileCreateFresh((dir_ / "missing" / "x").c_str(), 0644), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_OPEN));
}

}  // namespace

// The removal on its own: a tree goes whole, links inside it as links; a file goes; nothing
// there (or no directory to hold it) is nothing to do; a name of no entry is refused.
TEST_F(FileCreateFresh, RemoveTreeRemovesWhatLiesAtTheNameWithoutFollowingIt) {
    fs::create_directories(path_ / "a");
    std::ofstream(path_ / "a" / "file") << "x";
    fs::create_symlink(outside_ / "victim", path_ / "a" / "to-file");
    fs::create_directory_symlink(outside_, path_ / "up");
    EXPECT_EQ(OLIBCFileRemoveTree(path_.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    ExpectOutsideIntact();
    std::ofstream(path_) << "file";
    EXPECT_EQ(OLIBCFileRemoveTree(path_.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_EQ(OLIBCFileRemoveTree(path_.c_str()), 0);
    EXPECT_EQ(OLIBCFileRemoveTree((dir_ / "missing" / "x").c_str()), 0);
    EXPECT_EQ(OLIBCFileRemoveTree(nullptr), -1);
    EXPECT_EQ(OLIBCFileRemoveTree((dir_.string() + "/").c_str()), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_TRUE(fs::is_directory(dir_));
}

// A directory of one's own at a fixed name: whatever else lies there is moved aside beside it,
// never followed or removed, and a directory of the caller's that no one else may write takes
// its place; such a directory already there is kept as it is.
TEST_F(FileCreateFresh, OwnDirMovesAsideWhateverIsNotADirectoryOfTheCallers) {
    struct Row {
        const char *trace;
        std::function<void(const fs::path &)> plant;
        bool kept;  // the planted entry is the directory returned
    } rows[] = {
        {"nothing", [](const fs::path &) {}, false},
        {"link to a directory",
         [this](const fs::path &p) { fs::create_directory_symlink(outside_, p); }, false},
        {"dangling link", [](const fs::path &p) { fs::create_symlink("/nonexistent", p); }, false},
        {"regular file", [](const fs::path &p) { std::ofstream(p) << "x"; }, false},
        {"FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
        {"directory others may write",
         [](const fs::path &p) {
             fs::create_directory(p);
             ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         },
         false},
        {"directory of another user",
         [](const fs::path &p) {
             fs::create_directory(p);
             ASSERT_EQ(chown(p.c_str(), 1000, 1000), 0);
         },
         false},
        {"directory of the caller's", [](const fs::path &p) { fs::create_directory(p); }, true},
    };
    const fs::path mount_point = dir_ / "tmp" / "bootmnt";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        fs::remove_all(dir_ / "tmp");
        fs::create_directory(dir_ / "tmp");
        row.plant(mount_point);
        struct stat planted;
        const bool was = lstat(mount_point.c_str(), &planted) == 0;
        orva::UniqueFd fd(OLIBCFileOwnDir(mount_point.c_str(), 0755));
        ASSERT_TRUE(fd) << strerror(errno);
        struct stat st, by_fd;
        ASSERT_EQ(lstat(mount_point.c_str(), &st), 0);
        ASSERT_EQ(fstat(fd.Get(), &by_fd), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 022, 0u);
        EXPECT_EQ(st.st_ino, by_fd.st_ino);
        EXPECT_EQ(st.st_ino == planted.st_ino, was && row.kept);
        // What was there lies beside it under another name, untouched.
        const auto entries =
            std::distance(fs::directory_iterator(dir_ / "tmp"), fs::directory_iterator());
        EXPECT_EQ(entries, was && !row.kept ? 2 : 1);
        ExpectOutsideIntact();
    }
}
