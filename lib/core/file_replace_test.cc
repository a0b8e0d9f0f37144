#include "lib/core/file_replace.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/owned.h"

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
    fs::path Kept(const std::string &name) const { return dir_ / (".orva-old." + name); }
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
        EXPECT_FALSE(fs::exists(Kept(name)));
    }
}

// The old files keep a second name across the renames, so that no rename frees an inode; the
// second names go once the renames are durable, and stay when the commit stops after a rename.
TEST_F(FileReplace, CommitKeepsEachOldFileLinkedUntilTheRenamesAreDurable) {
    std::ofstream(dir_ / "zImage") << "old kernel";
    std::ofstream(Temp("zImage")) << "new kernel";
    std::ofstream(Kept("zImage")) << "a leftover of an interrupted run";
    fs::create_directories(dir_ / "rd.gz" / "inside");  // its rename fails
    std::ofstream(Temp("rd.gz")) << "new ram disk";
    std::string paths[] = {(dir_ / "zImage").string(), (dir_ / "rd.gz").string()};
    const char *argv[] = {paths[0].c_str(), paths[1].c_str()};
    EXPECT_EQ(OLIBCFileReplaceCommit(argv, 2), -1);
    EXPECT_EQ(OLIBCErrGet(), OERR_RENAME);
    EXPECT_EQ(Read(dir_ / "zImage"), "new kernel");
    EXPECT_EQ(Read(Kept("zImage")), "old kernel");
    EXPECT_EQ(fs::hard_link_count(Kept("zImage")), 1u);
    // The first rename failing renames nothing and keeps nothing.
    std::string first[] = {(dir_ / "rd.gz").string()};
    const char *one[] = {first[0].c_str()};
    EXPECT_EQ(OLIBCFileReplaceCommit(one, 1), -1);
    EXPECT_FALSE(fs::exists(Kept("rd.gz")));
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

TEST_F(FileReplace, SweepRemovesOnlyTemporariesAndKeptOldFiles) {
    std::ofstream(dir_ / "zImage") << "kernel";
    std::ofstream(Kept("rd.gz")) << "an old ram disk";
    std::ofstream(dir_ / ".hidden") << "not ours";
    std::ofstream(Temp("zImage")) << "half a kern";
    std::ofstream(Temp("checksum.orva")) << "half a li";
    fs::create_directories(dir_ / "EFI");
    std::ofstream(dir_ / "EFI" / ".orva-new.conf") << "another directory";
    EXPECT_EQ(OLIBCFileReplaceSweep(dir_.c_str()), 3);
    EXPECT_FALSE(fs::exists(Kept("rd.gz")));
    EXPECT_TRUE(fs::exists(dir_ / "zImage"));
    EXPECT_TRUE(fs::exists(dir_ / ".hidden"));
    EXPECT_TRUE(fs::exists(dir_ / "EFI" / ".orva-new.conf"));
    EXPECT_FALSE(fs::exists(Temp("zImage")));
    EXPECT_FALSE(fs::exists(Temp("checksum.orva")));
    EXPECT_EQ(OLIBCFileReplaceSweep(dir_.c_str()), 0);
    EXPECT_EQ(OLIBCFileReplaceSweep((dir_ / "missing").c_str()), -1);
    EXPECT_EQ(OLIBCErrGet(), OERR_OPEN);
}

// A set of three files on a fixture directory; "checksum.orva" describes the others and goes
// last.
class FileSet : public FileReplace {
  protected:
    void SetUp() override {
        FileReplace::SetUp();
        for (const char *name : kNames) {
            std::ofstream(dir_ / name) << "old " << name;
            targets_.push_back((dir_ / name).string());
        }
    }
    // Writes "new <name>" to the destination; "fail" names a file whose writer writes half of
    // it and then fails with status 5, as a copy that meets an I/O error does.
    static orva::FileSet::Writer Write(const std::string &name, bool fail = false) {
        return [name, fail](const std::string &destination) {
            std::string content = "new " + name;
            std::ofstream(destination)
                << content.substr(0, fail ? content.size() / 2 : content.size());
            return fail ? 5 : 0;
        };
    }
    // Entries of the fixture directory, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    void ExpectOld() const {
        for (const char *name : kNames) {
            SCOPED_TRACE(name);
            EXPECT_EQ(Read(dir_ / name), std::string("old ") + name);
        }
        EXPECT_EQ(Names(), (std::vector<std::string>{"checksum.orva", "rd.gz", "zImage"}));
    }
    static constexpr const char *kNames[] = {"zImage", "rd.gz", "checksum.orva"};
    std::vector<std::string> targets_;
};

// The renames follow the targets' order, the list last, whatever order the files were
// staged in, and nothing else happens to the directory in between.
TEST_F(FileSet, CommitRenamesInTheTargetsOrderWithTheListLast) {
    orva::FileSet set(targets_);
    ASSERT_EQ(set.Plan({}), 0);
    ASSERT_EQ(set.mode(), orva::FileSet::Mode::kAtomic);
    for (const char *name : {"checksum.orva", "rd.gz", "zImage"}) {
        ASSERT_EQ(set.Stage((dir_ / name).string(), Write(name)), orva::FileSet::Outcome::kDone);
        EXPECT_EQ(Read(dir_ / name), std::string("old ") + name);  // nothing live yet
    }
    orva::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(inotify_add_watch(watch.Get(), dir_.c_str(),
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE),
              0);
    ASSERT_EQ(set.Commit(), 0);
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(watch.Get(), buf, sizeof buf);
    for (char *p = buf; n > 0 && p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        const char *kind = e->mask & IN_MOVED_TO  ? "rename "
                           : e->mask & IN_CREATE ? "create "
                           : e->mask & IN_DELETE ? "delete "
                                                 : "other ";
        events.push_back(kind + std::string(e->name));
        p += sizeof(inotify_event) + e->len;
    }
    // Each old file linked under a second name first, so that no rename frees it; the renames
    // with nothing in between; the second names last.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "create .orva-old.zImage", "create .orva-old.rd.gz",
                          "create .orva-old.checksum.orva", "rename zImage", "rename rd.gz",
                          "rename checksum.orva", "delete .orva-old.zImage",
                          "delete .orva-old.rd.gz", "delete .orva-old.checksum.orva"}));
    for (const char *name : kNames) EXPECT_EQ(Read(dir_ / name), std::string("new ") + name);
    EXPECT_EQ(Names(), (std::vector<std::string>{"checksum.orva", "rd.gz", "zImage"}));
}

// Every path out that does not commit leaves the old set and no temporary: a failed writer
// (its half-written temporary goes at once, the others stay until the set goes), a set given
// up after staging, a commit whose temporary cannot be made durable (a link where the writer
// copied a link, as "cp -a" does).
TEST_F(FileSet, UncommittedTemporariesGoOnEveryPathOut) {
    {
        orva::FileSet set(targets_);
        ASSERT_EQ(set.Plan({}), 0);
        ASSERT_EQ(set.Stage(targets_[0], Write("zImage")), orva::FileSet::Outcome::kDone);
        EXPECT_EQ(set.Stage(targets_[1], Write("rd.gz", true)),
                  orva::FileSet::Outcome::kWriteFailed);
        EXPECT_FALSE(fs::exists(Temp("rd.gz")));
        EXPECT_TRUE(fs::exists(Temp("zImage")));
    }
    ExpectOld();
    {
        orva::FileSet set(targets_);
        ASSERT_EQ(set.Plan({}), 0);
        for (size_t i = 0; i < targets_.size(); ++i) {
            ASSERT_EQ(set.Stage(targets_[i], Write(kNames[i])), orva::FileSet::Outcome::kDone);
        }
    }
    ExpectOld();
    {
        orva::FileSet set(targets_);
        ASSERT_EQ(set.Plan({}), 0);
        ASSERT_EQ(set.Stage(targets_[0], Write("zImage")), orva::FileSet::Outcome::kDone);
        ASSERT_EQ(set.Stage(targets_[1],
                            [&](const std::string &destination) {
                                fs::create_symlink(dir_ / "rd.gz", destination);
                                return 0;
                            }),
                  orva::FileSet::Outcome::kDone);
        EXPECT_EQ(set.Commit(), -1);
        EXPECT_EQ(errno, ELOOP);
    }
    ExpectOld();
}

// The decision is made once, before anything is written: leftovers at the temporaries' names
// go first (a link there is removed, not followed), and a set that cannot fit beside the old
// files is written over them, each file durable as it is written, without any temporary.
TEST_F(FileSet, PlanClearsTheTemporariesAndGoesInPlaceOnlyWithoutRoom) {
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", Temp("zImage"));
    std::ofstream(Temp("rd.gz")) << "left by an interrupted run";
    std::ofstream(Kept("checksum.orva")) << "an old list an interrupted commit kept";
    orva::FileSet set(targets_);
    EXPECT_EQ(set.Stage(targets_[0], Write("zImage")), orva::FileSet::Outcome::kRefused);
    EXPECT_EQ(OLIBCErrGet(), OERR_PARAM);
    ASSERT_EQ(set.Plan({1ULL << 62}), 0);
    EXPECT_EQ(set.mode(), orva::FileSet::Mode::kInPlace);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temp("zImage"))));
    EXPECT_FALSE(fs::exists(Temp("rd.gz")));
    EXPECT_FALSE(fs::exists(Kept("checksum.orva")));
    EXPECT_EQ(Read(dir_ / "victim"), "keep");
    EXPECT_EQ(set.Plan({}), -1);  // once
    ASSERT_EQ(set.Stage(targets_[0], Write("zImage")), orva::FileSet::Outcome::kDone);
    EXPECT_EQ(Read(dir_ / "zImage"), "new zImage");  // live at once
    EXPECT_EQ(set.Stage((dir_ / "other").string(), Write("other")),
              orva::FileSet::Outcome::kRefused);
    EXPECT_EQ(set.Commit(), 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{"checksum.orva", "rd.gz", "victim", "zImage"}));
}

}  // namespace
