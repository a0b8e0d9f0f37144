// Mounted-filesystem records from the sandbox's real mount table: loop-device ext2/ext4
// partitions, size-limited tmpfs volumes, read-only mounts, a path mounted twice and a kind of
// filesystem the table does not know.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/helpers/bootlock_fixture.h"

namespace {

using bootlock::Part;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class FsInfo : public bootlock::Sandbox {
  protected:
    void SetUp() override {
        sandbox::Options o;
        o.partitions = {Part("/dev/sda5", "ext4"), Part("/dev/md0", "ext2")};
        o.volumes = {{"/volume1", 16}, {"/volumeUSB1/usbshare", 8}};
        ASSERT_NO_FATAL_FAILURE(Start(std::move(o)));
        Sh("mkdir -p /mnt/e4 /mnt/e2 /mnt/ro /mnt/twice /mnt/ram /volume2 && "
           "mount -t ext4 /dev/sda5 /mnt/e4 && mount -t ext2 /dev/md0 /mnt/e2 && "
           "mount -t tmpfs -o ro,size=1m rodev /mnt/ro && "
           "mount -t tmpfs -o size=2m firstdev /mnt/twice && "
           "mount -t tmpfs -o size=3m seconddev /mnt/twice && "
           "mount -t ramfs ramdev /mnt/ram && mount -t tmpfs -o ro,size=1m usbro /volume2");
    }
};

TEST_F(FsInfo, RecordsOfRequestedMountPoints) {
    const std::string out = Probe({"fsinfo", "/mnt/e4", "/mnt/notmounted", "/mnt/e2", "/mnt/ro",
                                   "/mnt/twice", "/mnt/ram", "/volume1"});
    // A record: device, state, type, then sizes; "null" where nothing suitable is mounted.
    const std::vector<std::string> expected_prefixes = {
        "count=5\n",
        "slot0=path:/mnt/e4|dev:/dev/sda5|state:1|type:2|",    // named ext4
        "slot1=null\n",                                        // not a mount point
        "slot2=path:/mnt/e2|dev:/dev/md0|state:1|type:1|",     // ext2 by magic: code 1
        "slot3=path:/mnt/ro|dev:rodev|state:2|type:1|",        // read-only
        "slot4=path:/mnt/twice|dev:firstdev|state:1|type:1|",  // the first entry wins
        "slot5=null\n",                                        // unknown magic number
        "slot6=path:/volume1|",
    };
    for (const std::string &p : expected_prefixes) EXPECT_THAT(out, HasSubstr(p));
    // Sizes come from statfs of the path: the 16 MiB volume.
    EXPECT_THAT(out, HasSubstr("|total:16777216|"));
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(FsInfo, FuseTypeNameDecidesAndEachEntryIsClassifiedAlone) {
    // FUSE filesystems share one magic number, which the table does not know: only a known type
    // name reports them. An ext2 mount after the named one still goes by its own magic number.
    const std::string out = Probe({"fusemount", "fuse.gvfsd-fuse", "/mnt/gvfs", ",", "fusemount",
                                   "fuse.unknown", "/mnt/fuse-other", ",", "sh",
                                   "mkdir -p /mnt/late && mount -t ext2 /dev/md0 /mnt/late", ",",
                                   "fsinfo", "/mnt/gvfs", "/mnt/fuse-other", "/mnt/late"});
    EXPECT_THAT(out, HasSubstr("count=2\n"
                               "slot0=path:/mnt/gvfs|dev:probe|state:1|type:12|avail:2048000|"
                               "total:4096000|ifree:40|itotal:100\n"
                               "slot1=null\n"
                               "slot2=path:/mnt/late|dev:/dev/md0|state:1|type:1|"));
    EXPECT_THAT(Errors(""), IsEmpty());
}

TEST_F(FsInfo, SinglePathLookup) {
    EXPECT_THAT(Probe({"fsget", "/mnt/twice"}),
                HasSubstr("count=1\nrecord=path:/mnt/twice|dev:firstdev|state:1|type:1|"));
    EXPECT_EQ(Probe({"fsget", "/mnt/ram"}), "count=0\nrecord=null\n");
    EXPECT_EQ(Probe({"fsget", "/mnt/notmounted"}), "count=0\nrecord=null\n");
}

TEST_F(FsInfo, PathEnumFiltersByPrefixAndAccess) {
    struct Row {
        const char *prefix;
        const char *flags;
        const char *out;
    } rows[] = {
        {"/volume", "1", "ret=0\nmnt=/volume1\nmnt=/volumeUSB1/usbshare\n"},
        {"/volume", "2", "ret=0\nmnt=/volume2\n"},
        {"/volume", "3", "ret=0\nmnt=/volume1\nmnt=/volumeUSB1/usbshare\nmnt=/volume2\n"},
        {"/mnt/t", "0", "ret=0\nmnt=/mnt/twice\nmnt=/mnt/twice\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.prefix) + " " + row.flags);
        EXPECT_EQ(Probe({"fsenum", row.prefix, row.flags}), row.out);
    }
}

TEST_F(FsInfo, AvailableSizeOfTheFilesystemHoldingAPath) {
    Sh("mkdir -p /volume1/share/dir");
    const std::string whole = Probe({"avail", "/volume1"});
    EXPECT_EQ(Probe({"avail", "/volume1/share/dir"}), whole);
    EXPECT_EQ(Probe({"avail", "/nonexistent"}), "avail=0\n");
}

}  // namespace
