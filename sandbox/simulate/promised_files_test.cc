// The check of promised files in a journalled disk's crash state: a small ext4 volume that gains
// a staged archive and its list through a block-write log, its states read against the files as
// the "run" left them. Needs e2fsprogs (mke2fs, e2fsck, debugfs), not root.
#include "sandbox/simulate/promised_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "sandbox/host_shell.h"
#include "tests/support/block_log_writer.h"

namespace simulate {
namespace {

namespace bl = sandbox::blocklog;
namespace fs = std::filesystem;

// Matches the block size mke2fs is given below, so the log is built from whole filesystem blocks.
constexpr size_t kBlock = 4096;

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class PromisedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without e2fsprogs neither the images nor the check can run, so the test is skipped
        // rather than failed.
        if (sandbox::Shell("command -v mke2fs && command -v e2fsck && command -v debugfs").status != 0) {
            GTEST_SKIP() << "needs e2fsprogs (mke2fs, e2fsck, debugfs)";
        }
        char tmpl[] = "/tmp/orva-promised-files-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The volume before the run (empty) and after it (the staged archive and its list).
        fs::create_directories(dir_ + "/staged");
        // A fixed seed makes the 64 KiB archive (16 blocks of kBlock) the same bytes on every run.
        std::mt19937 random(7);
        std::string archive(64 * 1024, '\0');
        for (char &c : archive) c = static_cast<char>(random());
        Write(dir_ + "/staged/OrvaUpgrade.tar.gz", archive);
        Write(dir_ + "/staged/checksum.orva", "OrvaUpgrade.tar.gz 1 65536\n");
        // Only after.img gets the staged directory (-d). Both images get the same fixed UUID, so
        // the blocks that differ come from the staging, not from a new identity.
        for (const char *image : {"before.img", "after.img"}) {
            const std::string files = std::string(image) == "after.img" ? " -d " + dir_ + "/staged" : "";
            ASSERT_EQ(sandbox::Shell("truncate -s 8M " + dir_ + "/" + image + " && mke2fs -q -F -t ext4 -b 4096 -U "
                                     "0b8c5f1e-0c52-4a2c-9d1f-3f4e5a6b7c8d -E root_owner=0:0 -T small" + files +
                                     " " + dir_ + "/" + image)
                          .status,
                      0);
        }
        // The log: every block that differs, written in order, then a flush.
        const std::string before = Read(dir_ + "/before.img"), after = Read(dir_ + "/after.img");
        // The log is built by comparing the images block by block at the same offsets, which needs
        // equal sizes.
        ASSERT_EQ(before.size(), after.size());
        const std::string archive_block = sandbox::Shell("debugfs -R 'bmap /OrvaUpgrade.tar.gz 0' " + dir_ +
                                                         "/after.img 2>/dev/null").out;
        // debugfs prints its banner first.
        const size_t data_block = strtoul(archive_block.c_str() + archive_block.find_last_of(')') + 1, nullptr, 10);
        // Write offsets below are 512-byte sectors: block b starts at sector b*8, so block 10 is
        // written at sector 80.
        bl::LogWriter writer(512);
        size_t entries = 0;
        for (size_t b = 0; b * kBlock < after.size(); ++b) {
            if (before.compare(b * kBlock, kBlock, after, b * kBlock, kBlock) == 0) continue;
            // Records the log index of the archive's first data block, so a case can leave just
            // that entry out.
            if (b == data_block) archive_entry_ = entries;
            writer.Write(b * kBlock / 512, after.substr(b * kBlock, kBlock));
            ++entries;
        }
        // A single flush after every write, so every entry comes before it.
        writer.Flush();
        writes_ = entries;
        // Zero is also the starting value, so a data block never found in the log fails here. This
        // relies on some other changed block being logged before the archive's data.
        ASSERT_GT(archive_entry_, 0u) << "the archive's first block " << data_block << " is not in the log: " << archive_block;
        std::string error;
        std::optional<bl::BlockLog> log = bl::BlockLog::Parse(writer.Bytes(), &error);
        ASSERT_TRUE(log) << error;
        log_.emplace(std::move(*log));

        promise_.device = "/dev/orvavol1";
        promise_.what = "staged files";
        promise_.paths = {"/OrvaUpgrade.tar.gz", "/checksum.orva"};
        // The expected contents are read from after.img, standing in for the files as the run left
        // them.
        promise_.final = sandbox::vm::ReadExt2Files(dir_ + "/after.img", promise_.paths, dir_);
        // Zero promises every state; CheckPromisedFiles itself does not consult from_entry.
        promise_.from_entry = 0;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Applies the state's entries onto the empty before.img as state.img, overwriting the previous
    // case's image, then checks it.
    PromiseVerdict Check(const bl::CrashState &state) {
        bl::CrashStateImages images(*log_, dir_ + "/before.img", dir_);
        std::string error;
        EXPECT_TRUE(images.Write(state, dir_ + "/state.img", &error)) << error;
        return CheckPromisedFiles(dir_ + "/state.img", promise_, dir_);
    }

    std::string dir_;
    std::optional<bl::BlockLog> log_;
    size_t writes_ = 0;
    size_t archive_entry_ = 0;
    FilePromise promise_;
};

TEST_F(PromisedFiles, AStateIsWholeOnlyWithEveryFileAsTheRunLeftIt) {
    struct Case {
        const char *name;
        bl::CrashState state;
        const char *read;
        const char *torn;
    };
    // With nothing applied the volume is the empty before.img, so both files are missing and are
    // listed in the order of promise_.paths. Dropping the archive's entry leaves that block as
    // before.img had it, so only the archive is torn.
    const Case cases[] = {
        {"everything on the medium", {bl::StateClass::kFlush, 0, writes_, {}}, "whole", ""},
        {"nothing on the medium", {bl::StateClass::kPrefix, 0, 0, {}}, "torn",
         "/OrvaUpgrade.tar.gz,/checksum.orva"},
        {"the archive's first block lost", {bl::StateClass::kDropped, 0, writes_, {archive_entry_}}, "torn",
         "/OrvaUpgrade.tar.gz"},
    };
    for (const Case &c : cases) {
        const PromiseVerdict v = Check(c.state);
        EXPECT_EQ(v.read, c.read) << c.name;
        EXPECT_EQ(v.torn, c.torn) << c.name;
    }
    // A state no mount can read.
    Write(dir_ + "/zeros.img", std::string(1 << 20, '\0'));
    EXPECT_EQ(CheckPromisedFiles(dir_ + "/zeros.img", promise_, dir_).read, "unreadable");
}

TEST(FilePromise, AStateIsPromisedWhenItKeepsEveryEntryBeforeThePromisedFlush) {
    FilePromise p;
    p.from_entry = 5;
    struct Case {
        size_t applied;
        std::vector<size_t> left_out;
        bool promised;
    };
    // With from_entry 5, applied must be at least 5, and the first left-out entry must be at least
    // 5. Applied 9 with {4} fails; {5, 7} passes because only the front of left_out is compared.
    const Case cases[] = {
        {4, {}, false}, {5, {}, true}, {9, {}, true}, {9, {4}, false}, {9, {5, 7}, true},
    };
    for (const Case &c : cases) {
        bl::CrashState s{bl::StateClass::kDropped, 0, c.applied, c.left_out};
        EXPECT_EQ(p.Promised(s), c.promised) << "applied " << c.applied << ", " << c.left_out.size() << " left out";
    }
    // Without a record nothing is promised, even for a state that applies every entry.
    p.from_entry.reset();
    EXPECT_FALSE(p.Promised(bl::CrashState{bl::StateClass::kFlush, 0, 9, {}}));
}

}  // namespace
}  // namespace simulate
