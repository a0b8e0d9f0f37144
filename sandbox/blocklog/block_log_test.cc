/*
 * Tests BlockLog::Parse on logs built by LogWriter: every kind of entry, a large log sector, and a
 * table of damaged logs each expecting the exact error text; then Read's message for a file that
 * cannot be opened.
 */
#include "sandbox/blocklog/block_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/block_log_writer.h"

namespace sandbox::blocklog {
namespace {

// Entries land in call order: write, flush, FUA write, discard; lengths follow the 512-byte log
// sector, so 1024 bytes read as 2 sectors.
TEST(BlockLog, ReadsEveryKindOfEntry) {
    LogWriter w(512);
    w.Write(2, std::string(1024, 'a'));
    w.Flush();
    w.Write(8, std::string(512, 'b'), kFua);
    w.Discard(64, 8);
    std::string error;
    std::optional<BlockLog> log = BlockLog::Parse(w.Bytes(), &error);
    ASSERT_TRUE(log) << error;
    ASSERT_EQ(log->entries().size(), 4u);
    EXPECT_EQ(log->sector_size(), 512u);
    const std::vector<Entry> &e = log->entries();
    EXPECT_EQ(log->Describe(e[0]), "write 2+2");
    EXPECT_EQ(log->Data(e[0]), std::string(1024, 'a'));
    EXPECT_EQ(log->Describe(e[1]), "flush");
    EXPECT_TRUE(e[1].flush());
    EXPECT_FALSE(e[1].changes_disk());
    EXPECT_EQ(log->Describe(e[2]), "FUA write 8+1");
    EXPECT_EQ(log->Data(e[2]), std::string(512, 'b'));
    EXPECT_EQ(log->Describe(e[3]), "discard 64+8");
    EXPECT_EQ(e[3].bytes, 0u);
    // A discard carries no bytes yet changes the disk, unlike the flush above.
    EXPECT_TRUE(e[3].changes_disk());
}

TEST(BlockLog, ReadsLargeLogSectors) {
    LogWriter w(4096);
    w.Write(1, std::string(8192, 'z'));
    std::string error;
    std::optional<BlockLog> log = BlockLog::Parse(w.Bytes(), &error);
    ASSERT_TRUE(log) << error;
    EXPECT_EQ(log->Data(log->entries()[0]), std::string(8192, 'z'));
}

// Each row damages one field of a valid log of two entries (a write of two sectors, a flush).
TEST(BlockLog, RefusesDamagedLogs) {
    LogWriter w(512);
    w.Write(2, std::string(1024, 'a'));
    w.Flush();
    const std::string good = w.Bytes();
    // The super block fills bytes 0-511, entry 0's header sits at 512 and its 1024 data bytes end
    // at 2048, where the flush header starts; the whole log is 2560 bytes.
    const size_t first = 512, second = 512 * 4;
    struct Row {
        const char *what;
        std::string bytes;
        const char *error;
    };
    // Overwrites width bytes at at in a copy of the good log, little-endian, as Parse reads them.
    auto with = [&](size_t at, uint64_t v, size_t width = 8) {
        std::string b = good;
        for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
        return b;
    };
    // Worked bounds: the good log holds 2560/512 - 1 = 4 entries at most; cut to 612 bytes it
    // holds 612/512 - 1 = 0; cut to 1536, entry 0's 1024 data bytes after byte 1024 find only 512;
    // cut to 2148, entry 1's header at 2048 finds only 100 bytes.
    const Row rows[] = {
        {"empty", "", "the log is shorter than its super block"},
        {"magic", with(0, 0x1234), "not a block-write log (wrong magic)"},
        {"version", with(8, 2), "block-write log version 2 is not 1"},
        {"sector size", with(24, 1000, 4), "log sector size 1000 is not a power of two from 512 to 65536"},
        {"sector size too large", with(24, 1u << 20, 4),
         "log sector size 1048576 is not a power of two from 512 to 65536"},
        {"one sector only", good.substr(0, 100), "the log is shorter than its first sector"},
        {"count", with(16, 1ULL << 60), "the log names 1152921504606846976 entries but holds at most 4"},
        {"first header cut", good.substr(0, first + 100), "the log names 2 entries but holds at most 0"},
        {"data cut", good.substr(0, first + 1024), "entry 0 (log byte 512): the log ends inside its data"},
        {"second header cut", good.substr(0, second + 100),
         "entry 1 (log byte 2048): the log ends inside its header"},
        {"flags", with(first + 16, 64), "entry 0 (log byte 512): unknown flags 64"},
        {"data length", with(first + 24, 1000), "entry 0 (log byte 512): data length 1000 is not 1024"},
        {"sectors wrap", with(first, ~0ULL - 1), "entry 0 (log byte 512): sectors 18446744073709551614+2 lie beyond any disk"},
        {"sectors beyond the log", with(first + 8, 1ULL << 40), "entry 0 (log byte 512): the log ends inside its data"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::string error;
        EXPECT_FALSE(BlockLog::Parse(row.bytes, &error));
        EXPECT_EQ(error, row.error);
    }
}

TEST(BlockLog, ReadNamesTheFileItCannotRead) {
    std::string error;
    EXPECT_FALSE(BlockLog::Read("/nonexistent/log.img", &error));
    EXPECT_EQ(error, "/nonexistent/log.img: No such file or directory");
}

}  // namespace
}  // namespace sandbox::blocklog
