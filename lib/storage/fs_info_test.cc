// Mount-table classification and the path-taking routines; the mount-table readers themselves
// run against real mounts in the appliance sandbox (tests/e2e/bootlock_fs_info_test.cc).
#include "lib/storage/fs_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statfs.h>

#include <string>

#include "lib/core/error.h"
#include "lib/storage/fs_info_internal.h"

namespace {

// CodeByName decides only on a whole, exact name. Plain "fuse" and "fuse.gvfsd" fall through
// although "fuse.gvfsd-fuse" decides, and "EXT4" shows that the match is case-sensitive. The ext2,
// ext3 and btrfs names are left to the magic number.
TEST(FsClassify, TypeNameDecidesBeforeMagic) {
    struct Row {
        const char *type;
        bool decides;
        uint32_t code;
    } rows[] = {
        {"ext4", true, FS_TYPE_EXT4},
        {"fuse.glusterfs", true, FS_TYPE_GLUSTERFS},
        {"fuse.gvfsd-fuse", true, FS_TYPE_GVFS},
        {"fuse.orvahbkpvfs", true, FS_TYPE_HBKPVFS},
        {"fuseblk.ntfs", true, FS_TYPE_NTFS},
        {"fuse.ntfs", true, FS_TYPE_NTFS},
        {"fuse.orvadedup-fused", true, FS_TYPE_DEDUP},
        {"ext2", false, 0},
        {"ext3", false, 0},
        {"btrfs", false, 0},
        {"fuse", false, 0},
        {"fuse.gvfsd", false, 0},
        {"EXT4", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.type);
        // 12345 is no type code, so a row that decides must overwrite it with its own code.
        uint32_t code = 12345;
        EXPECT_EQ(orva::fs::CodeByName(row.type, &code), row.decides);
        if (row.decides) {
            EXPECT_EQ(code, row.code);
        }
    }
}

// The codes are written as bare numbers equal to the FS_TYPE_* values. Two magic numbers lead to 6
// (FS_TYPE_CIFS), two to 1 (FS_TYPE_EXT3), and one to 0 (FS_TYPE_VFAT), so a known row can return
// zero. The last three rows are not in the table and must give false.
TEST(FsClassify, MagicNumberTable) {
    struct Row {
        uint64_t magic;
        bool known;
        uint32_t code;
    } rows[] = {
        {0x5346544E, true, 5},  {0x15013346, true, 9},  {0x61756673, true, 13},
        {0xFE534D42, true, 6},  {0xFF534D42, true, 6},  {0x9123683E, true, 3},
        {0x24051905, true, 11}, {0x2011BAB0, true, 18}, {0x6969, true, 14},
        {0xEF53, true, 1},      {0x01021994, true, 1},  {0x9660, true, 8},
        {0x482B, true, 7},      {0x4D44, true, 0},      {0x58465342, false, 0},  // xfs
        {0x858458F6, false, 0},                                                  // ramfs
        {0x9FA0, false, 0},                                                      // proc
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.magic));
        uint32_t code = 12345;
        EXPECT_EQ(orva::fs::CodeByMagic(row.magic, &code), row.known);
        if (row.known) {
            EXPECT_EQ(code, row.code);
        }
    }
}

// A "corrupt" option anywhere in the list makes the state read-only even after "rw", while an
// empty option string counts as writable.
TEST(FsClassify, ReadOnlyOrCorruptOptionsGiveStateTwo) {
    struct Row {
        const char *options;
        uint32_t state;
    } rows[] = {
        {"rw,relatime", FS_STATE_RW},
        {"ro,relatime", FS_STATE_RO},
        {"ro", FS_STATE_RO},
        {"rw,relatime,corrupt", FS_STATE_RO},
        {"rw,corrupt,noatime", FS_STATE_RO},
        {"rw,nosuid,nodev", FS_STATE_RW},
        {"", FS_STATE_RW},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        EXPECT_EQ(orva::fs::StateOf(row.options), row.state);
    }
}

// FS_TYPE_AUFS has a code but no name, and 4 and 21 are gaps between the enum values; all three
// give null.
TEST(FsTypeName, NamesOfTheCodes) {
    EXPECT_STREQ(FSTypeName(FS_TYPE_EXT3), "ext3");
    EXPECT_STREQ(FSTypeName(FS_TYPE_EXT2), "ext2");
    EXPECT_STREQ(FSTypeName(FS_TYPE_GVFS), "gvfs");
    EXPECT_STREQ(FSTypeName(FS_TYPE_VFAT), "vfat");
    EXPECT_EQ(FSTypeName(FS_TYPE_AUFS), nullptr);
    EXPECT_EQ(FSTypeName(4), nullptr);
    EXPECT_EQ(FSTypeName(21), nullptr);
}

// The figure is f_bsize times f_bavail, so it must be a whole number of blocks. The 64 MiB
// tolerance absorbs writes by other processes between the two statfs calls.
TEST(FsAvailSize, MatchesStatfsOfThePath) {
    struct statfs st;
    ASSERT_EQ(statfs("/", &st), 0);
    const uint64_t avail = fs_get_fs_avail_size("/");
    // Other processes write meanwhile; the figure is the same computation, near the same value.
    const uint64_t expected = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
    EXPECT_NEAR(static_cast<double>(avail), static_cast<double>(expected), 64.0 * 1024 * 1024);
    EXPECT_EQ(avail % st.f_bsize, 0u);
}

// Zero is both the failure value and the answer for a full filesystem, so a caller cannot tell the
// two apart.
TEST(FsAvailSize, NullOrMissingPathGivesZero) {
    EXPECT_EQ(fs_get_fs_avail_size(nullptr), 0u);
    EXPECT_EQ(fs_get_fs_avail_size("/nonexistent/bootlock/path"), 0u);
}

// The 0x1 sentinels are never dereferenced. The second one shows that FSInfoGetAll sets
// *prgpFSInfo to null on failure, and the last call shows that FSInfoFree accepts null.
TEST(FsInfoGet, NullArgumentsFail) {
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_EQ(slots, nullptr);
    FSInfoFree(nullptr);
}

// A null list pointer and a pointer to a null list are both rejected.
TEST(FsPathEnum, NullListFails) {
    EXPECT_EQ(fs_path_enum(nullptr, nullptr), -1);
    SzList *list = nullptr;
    EXPECT_EQ(fs_path_enum(&list, nullptr), -1);
}

}  // namespace
