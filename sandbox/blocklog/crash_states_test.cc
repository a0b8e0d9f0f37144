/*
 * Checks crash-state enumeration and image rebuilding against small hand-built logs. A LogWriter
 * builds the log bytes, Parsed turns them into a BlockLog, and the tests compare either the
 * described list from CrashStates or the rebuilt images. Sample is the log of three epochs several
 * tests share. The image fixture gives each test an eight-sector base image of dots in a fresh
 * temporary directory, and reads results back one letter per sector.
 */
#include "sandbox/blocklog/crash_states.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/block_log_writer.h"

namespace sandbox::blocklog {
namespace {

// Records a test failure with the parser's error when the writer's bytes do not parse.
BlockLog Parsed(const LogWriter &w) {
    std::string error;
    std::optional<BlockLog> log = BlockLog::Parse(w.Bytes(), &error);
    EXPECT_TRUE(log) << error;
    return std::move(*log);
}

std::string Sector(char c) { return std::string(512, c); }

std::vector<std::string> Described(const BlockLog &log, const std::vector<CrashState> &states) {
    std::vector<std::string> out;
    for (const CrashState &s : states) {
        // Class name, a colon, then Describe: one string checks both the kind and the entries of a
        // state.
        out.push_back(std::string(StateClassName(s.kind)) + ": " + s.Describe(log));
    }
    return out;
}

// Entries: 0 write A, 1 write B, 2 flush, 3 write C, 4 FUA write D, 5 write C again, 6 flush,
// 7 write E (no flush after it).
LogWriter Sample() {
    LogWriter w(512);
    w.Write(0, Sector('A'));
    w.Write(1, Sector('B'));
    w.Flush();
    w.Write(2, Sector('C'));
    w.Write(3, Sector('D'), kFua);
    w.Write(2, Sector('c'));
    w.Flush();
    w.Write(4, Sector('E'));
    return w;
}

TEST(CrashStates, EpochsEndAtEachFlush) {
    BlockLog log = Parsed(Sample());
    std::vector<Epoch> epochs = Epochs(log);
    // Flush entries 2 and 6 each open a new epoch; the last epoch runs to the log's end, entry 8.
    ASSERT_EQ(epochs.size(), 3u);
    EXPECT_EQ(epochs[0].first, 0u);
    EXPECT_EQ(epochs[0].end, 2u);
    EXPECT_EQ(epochs[1].first, 2u);
    EXPECT_EQ(epochs[1].end, 6u);
    EXPECT_EQ(epochs[2].first, 6u);
    EXPECT_EQ(epochs[2].end, 8u);
}

TEST(CrashStates, ListsEveryClassOnceAndNeverDropsAFuaWrite) {
    BlockLog log = Parsed(Sample());
    CrashStateOptions options;
    options.subsets_per_epoch = 0;
    // No prefix up to entry 1, 4, 5 or 7 appears: each equals a state listed before it in its
    // epoch (the flush, the FUA state or the end of the log). Entry 4 is never dropped since it is
    // FUA, and sector 2, written by entries 3 and 5, also gets the state without both.
    const std::vector<std::string> expected = {
        "flush: epoch 0 at the flush, entry 2",
        "prefix: epoch 0 prefix up to entry 0",
        "dropped: epoch 0 without entry 0 (write 0+1)",
        "dropped: epoch 0 without entry 1 (write 1+1)",
        "flush: epoch 1 at the flush, entry 6",
        "flush: epoch 1 after FUA entry 4 (FUA write 3+1)",
        "prefix: epoch 1 prefix up to entry 3",
        "dropped: epoch 1 without entry 3 (write 2+1)",
        "dropped: epoch 1 without entry 5 (write 2+1)",
        "dropped: epoch 1 without entries 3,5 (every write of write 2+1)",
        "flush: epoch 2 at the end of the log",
        "dropped: epoch 2 without entry 7 (write 4+1)",
    };
    EXPECT_EQ(Described(log, CrashStates(log, options)), expected);
}

TEST(CrashStates, SamplesSubsetsBySeed) {
    LogWriter w(512);
    // Twelve writes then a flush: one epoch, whose subset states all stand at entry 12.
    for (int i = 0; i < 12; ++i) w.Write(static_cast<uint64_t>(i), Sector(static_cast<char>('a' + i)));
    w.Flush();
    BlockLog log = Parsed(w);
    auto subsets = [&](uint64_t seed, size_t count) {
        std::set<std::vector<size_t>> out;
        for (const CrashState &s : CrashStates(log, {count, seed})) {
            if (s.kind != StateClass::kSubset) continue;
            EXPECT_GE(s.left_out.size(), 2u);
            EXPECT_EQ(s.applied, 12u);
            out.insert(s.left_out);
        }
        return out;
    };
    // Twelve writes have thousands of subsets of two or more, so the sample fills its count of 10
    // distinct sets; the same seed must give the same sets and another seed other ones.
    EXPECT_EQ(subsets(7, 10).size(), 10u);
    EXPECT_EQ(subsets(7, 10), subsets(7, 10));
    EXPECT_NE(subsets(7, 10), subsets(8, 10));
    EXPECT_TRUE(subsets(7, 0).empty());
}

TEST(CrashStates, TakesEverySubsetOfASmallEpoch) {
    LogWriter w(512);
    // Three writes and no flush: the subsets of two or more are only the four below, fewer than
    // the 100 asked, so every one is expected.
    for (int i = 0; i < 3; ++i) w.Write(static_cast<uint64_t>(i), Sector('x'));
    BlockLog log = Parsed(w);
    std::set<std::vector<size_t>> subsets;
    for (const CrashState &s : CrashStates(log, {100, 1})) {
        if (s.kind == StateClass::kSubset) subsets.insert(s.left_out);
    }
    const std::set<std::vector<size_t>> every = {{0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    EXPECT_EQ(subsets, every);
}

class CrashStateImagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so dir then holds the created directory's path.
        char dir[] = "/tmp/crash-states-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Eight sectors of '.', 4096 bytes: the image every state is rebuilt from.
        std::ofstream(dir_ + "/base.img") << std::string(8 * 512, '.');
    }
    void TearDown() override { (void)system(("rm -rf -- '" + dir_ + "'").c_str()); }
    std::string Image(const std::string &name) {
        std::ifstream in(dir_ + "/" + name);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string sectors;  // one letter a sector
        // The first byte of each sector: Sample fills whole sectors with one letter, so "AB......"
        // means sectors 0 and 1 hold A and B.
        for (size_t i = 0; i < bytes.size(); i += 512) sectors += bytes[i];
        return sectors;
    }
    std::string dir_;
};

TEST_F(CrashStateImagesTest, RebuildsEachStateFromTheBaseImage) {
    BlockLog log = Parsed(Sample());
    CrashStateImages images(log, dir_ + "/base.img", dir_);
    CrashStateOptions options;
    options.subsets_per_epoch = 0;
    const std::vector<std::string> expected = {
        "AB......", "A.......", ".B......", "A.......",  // epoch 0
        "ABcD....", "ABCD....", "ABC.....", "ABcD....", "ABCD....", "AB.D....",  // epoch 1
        "ABcDE...", "ABcD....",  // epoch 2
    };
    std::vector<std::string> got;
    for (const CrashState &s : CrashStates(log, options)) {
        std::string error;
        ASSERT_TRUE(images.Write(s, dir_ + "/state.img", &error)) << error;
        got.push_back(Image("state.img"));
    }
    EXPECT_EQ(got, expected);
    // Out of order: the kept image of an epoch's start goes back to the base.
    std::string error;
    // Epoch 0 with entry 0 alone, asked for after the epoch 2 states.
    ASSERT_TRUE(images.Write(CrashState{StateClass::kPrefix, 0, 1, {}}, dir_ + "/again.img", &error));
    EXPECT_EQ(Image("again.img"), "A.......");
}

TEST_F(CrashStateImagesTest, RefusesAWriteBeyondTheImage) {
    LogWriter w(512);
    // Sector 8 starts at byte 4096, the base image's end, so even the first state cannot be
    // written.
    w.Write(8, Sector('X'));
    BlockLog log = Parsed(w);
    CrashStateImages images(log, dir_ + "/base.img", dir_);
    std::string error;
    EXPECT_FALSE(images.Write(CrashStates(log, {})[0], dir_ + "/state.img", &error));
    EXPECT_EQ(error, dir_ + "/state.img: write 8+1 lies beyond the image's 4096 bytes");
}

TEST_F(CrashStateImagesTest, RefusesAStateOfAnotherLog) {
    BlockLog log = Parsed(Sample());
    CrashStateImages images(log, dir_ + "/base.img", dir_);
    std::string error;
    // Sample has three epochs, so epoch 9 names none of them.
    EXPECT_FALSE(images.Write(CrashState{StateClass::kFlush, 9, 1, {}}, dir_ + "/s.img", &error));
    EXPECT_EQ(error, "the state does not belong to this log");
}

}  // namespace
}  // namespace sandbox::blocklog
