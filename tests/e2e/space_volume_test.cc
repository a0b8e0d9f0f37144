// The volume table, volume attributes and volume records on an appliance whose volumes are
// real (size-limited tmpfs) filesystems.
#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "tests/e2e/space_probe/space_fixture.h"

namespace {

using space_test::Answer;
using space_test::SpaceBox;

// The volume table file that the enumerations read; without it the list is empty.
constexpr char kTable[] = "/run/orvastorage/volumetab";
// The extended attribute on a volume root that holds its attribute word.
constexpr char kAttr[] = "user.orva.vol.attr";

class SpaceVolume : public SpaceBox {
  protected:
    void StartWithVolumes() {
        sandbox::Options o;
        // Sizes are in MB; the 16 MB /volume1 reports a total of 16777216 bytes.
        o.volumes = {{"/volume1", 16}, {"/volume2", 8}, {"/volumeUSB1/usbshare", 4}};
        Start(o);
    }
    void SetAttr(const std::string &path, const std::string &value) {
        // The attribute is set from the host side on the sandbox's view of the path.
        ASSERT_EQ(setxattr(box_->HostPath(path).c_str(), kAttr, value.data(), value.size(), 0), 0)
            << "setxattr on " << path << ": " << strerror(errno);
    }
    // The mount paths of the probe's "vol" lines.
    static std::vector<std::string> Paths(const Answer &a) {
        std::vector<std::string> out;
        // Keeps only the text before the first '|', which is the mount path.
        for (const std::string &v : a.All("vol")) out.push_back(v.substr(0, v.find('|')));
        return out;
    }
};

TEST_F(SpaceVolume, MissingTableGivesAnEmptyListAndSuccess) {
    Start();
    Answer a = Probe({"table"});
    // A missing table is not an error: ret is 0 and no rows are returned.
    EXPECT_EQ(a.Get("ret"), "0");
    EXPECT_TRUE(a.All("row").empty());
    Answer info = Probe({"info", "0", "0"});
    EXPECT_EQ(info.Get("err"), "0x0000");
    EXPECT_TRUE(info.All("vol").empty());
}

TEST_F(SpaceVolume, RowsOfFiveOrSevenColumnsAndUnknownLocationsAreSkipped) {
    Start();
    box_->WriteFile(kTable,
                    "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/b /volume2 normal none loc-internal\n"
                    "/dev/c /volume3 normal none loc-internal cnr-internal extra\n"
                    "/dev/d /volume4 normal none loc-attic cnr-internal\n"
                    "/dev/e /volumeUSB1/usbshare crashed building loc-usb cnr-cross\n");
    Answer a = Probe({"table"});
    EXPECT_EQ(a.Get("ret"), "0");
    // Rows come back in reverse file order. Kept rows have exactly six columns and a known
    // location. The mapped fields read normal/none 1 and crashed/building 2, cnr-internal 2 and
    // cnr-cross 1, and loc-internal 1 and loc-usb 4.
    EXPECT_EQ(a.All("row"), (std::vector<std::string>{"/dev/e|/volumeUSB1/usbshare|2|2|1|4",
                                                      "/dev/a|/volume1|1|1|2|1"}));
    EXPECT_TRUE(
        LoggedPrefix("Wrong volume table row format [/dev/b /volume2 normal none "
                     "loc-internal",
                     LOG_DEBUG))
        << AllMessages();
    EXPECT_TRUE(LoggedPrefix("Wrong volume table row format [/dev/c /volume3", LOG_DEBUG));
    // An unknown location is logged at debug level, and its whole row is then reported as
    // unparsable.
    EXPECT_TRUE(Logged("Invalid location [loc-attic] in volumetab column", LOG_DEBUG));
    EXPECT_TRUE(LoggedPrefix("Fail to parse volume table column from [/dev/d /volume4", LOG_DEBUG));
}

TEST_F(SpaceVolume, InternalVolumesComeSortedByNumberWithoutUsb) {
    StartWithVolumes();
    box_->Mkdir("/volume3");
    box_->WriteFile(kTable,
                    "/dev/md3 /volume2 crashed none loc-internal cnr-internal\n"
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/md4 /volume3 normal none loc-eunit cnr-eunit\n"
                    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n");
    // With both arguments 0, the list is limited to internal volumes, sorted by number, and the
    // USB share is left out.
    Answer a = Probe({"info", "0", "0"});
    EXPECT_EQ(a.Get("err"), "0x0000");
    const std::vector<std::string> vols = a.All("vol");
    ASSERT_EQ(vols.size(), 3u) << a.run.out << AllMessages();
    // Mounted, writable, with the tmpfs's real size; a crashed volume is not writable; a
    // volume with nothing mounted has no filesystem.
    EXPECT_EQ(vols[0].rfind("/volume1|number:1|kind:1|cnr:2|fs:", 0), 0u) << vols[0];
    EXPECT_NE(vols[0].find("|dev:/dev/md2|mounted:1|writable:1|"), std::string::npos) << vols[0];
    EXPECT_NE(vols[0].find("|total:16777216"), std::string::npos) << vols[0];
    EXPECT_EQ(vols[1].rfind("/volume2|number:2|kind:1|cnr:2|", 0), 0u) << vols[1];
    EXPECT_NE(vols[1].find("|mounted:1|writable:0|"), std::string::npos) << vols[1];
    EXPECT_EQ(vols[2],
              "/volume3|number:3|kind:1|cnr:4|fs:-1|dev:/dev/md4|mounted:0|writable:0|"
              "avail:0|total:0");

    // With the first argument 1, only one record is returned.
    Answer first = Probe({"info", "1", "0"});
    // The first record built is that of the last kept row.
    EXPECT_EQ(Paths(first), (std::vector<std::string>{"/volume3"}));

    // WHICH 7 lists all four volumes including USB, while 4 lists only the USB share.
    Answer all = Probe({"all", "0", "7", "0"});
    EXPECT_EQ(Paths(all), (std::vector<std::string>{"/volume1", "/volume2", "/volume3",
                                                    "/volumeUSB1/usbshare"}));
    Answer usb = Probe({"all", "0", "4", "0"});
    EXPECT_EQ(Paths(usb), (std::vector<std::string>{"/volumeUSB1/usbshare"}));
}

TEST_F(SpaceVolume, AttributeWordComesFromTheRootOrFromTheMountState) {
    StartWithVolumes();
    box_->Mkdir("/volume3");
    box_->Mkdir("/volume1/share");
    // The value "2" ends in a NUL, and it is still read as 2.
    SetAttr("/volume2", std::string("2") + '\0');
    struct Case {
        const char *path;
        const char *ret, *attr;
    } cases[] = {
        {"/volume1", "0", "1"},             // mounted, no attribute
        {"/volume1/share/file", "0", "1"},  // the root decides
        {"/volume3", "0", "0"},             // nothing mounted
        {"/volume2/x", "0", "2"},
        {"/volumeabc", "-1", "-99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Answer a = Probe({"attr", c.path});
        EXPECT_EQ(a.Get("ret"), c.ret);
        EXPECT_EQ(a.Get("attr"), c.attr);
    }
    // A value with no number fails to parse, and the raw text is logged.
    SetAttr("/volume2", "x\n");
    Answer bad = Probe({"attr", "/volume2"});
    EXPECT_EQ(bad.Get("ret"), "-1");
    EXPECT_TRUE(Logged("Failed to read formatted data from string, errno:[0], szValue:[x]"))
        << AllMessages();
}

TEST_F(SpaceVolume, VolumeMarkedExcludedIsLeftOutUnlessAsked) {
    StartWithVolumes();
    box_->WriteFile(kTable,
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    // Attribute 2 leaves /volume2 out of the default listing, while FLAGS 2 brings it back.
    SetAttr("/volume2", std::string("2") + '\n');
    EXPECT_EQ(Paths(Probe({"info", "0", "0"})), (std::vector<std::string>{"/volume1"}));
    EXPECT_EQ(Paths(Probe({"info", "0", "2"})), (std::vector<std::string>{"/volume1", "/volume2"}));
    // Attribute 4 does not exclude the volume.
    SetAttr("/volume2", std::string("4") + '\n');
    EXPECT_EQ(Paths(Probe({"info", "0", "0"})), (std::vector<std::string>{"/volume1", "/volume2"}));
}

TEST_F(SpaceVolume, BrickOfTheDistributedFilesystemOnAStorageNode) {
    StartWithVolumes();
    box_->WriteFile(kTable,
                    "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
                    "/dev/md3 /volume2 normal none loc-internal cnr-internal\n");
    box_->Mkdir("/volume1/@brick");
    box_->Mkdir("/volume2/@bricks");
    box_->WriteFile("/etc/orvainfo.conf", "join_kor_cms=\"yes\"\n");
    const std::string conf = "/var/packages/VavazezedArar/etc/orvagluster.conf";
    // Role 3 with an id on a node whose join_kor_cms is yes makes the node a storage node.
    // /volume1 has an @brick directory, while /volume2's @bricks does not count.
    box_->WriteFile(conf, "gluster_id=\"g1\"\nrole=\"3\"\n");
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "1");
    EXPECT_EQ(Probe({"gluster", "/volume2"}).Get("ret"), "0");
    // A brick volume is left out by default; FLAGS 1 lists it again.
    EXPECT_EQ(Paths(Probe({"info", "0", "0"})), (std::vector<std::string>{"/volume2"}));
    EXPECT_EQ(Paths(Probe({"info", "0", "1"})), (std::vector<std::string>{"/volume1", "/volume2"}));

    box_->WriteFile(conf, "gluster_id=\"g1\"\nrole=\"2\"\n");  // not a storage node
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "0");
    box_->WriteFile(conf, "gluster_id=\"g1\"\nrole=\"16\"\n");  // out of range
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "0");
    box_->WriteFile(conf, "gluster_id=\"g1\"\nrole=\"123456789\"\n");  // does not fit
    // A role too large to read fails the check with -1 and a log entry.
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "-1");
    EXPECT_TRUE(Logged("Failed to check storage node of glusterservice.")) << AllMessages();
    // A volume that cannot be told to hold a brick is still listed.
    EXPECT_EQ(Paths(Probe({"info", "0", "0"})), (std::vector<std::string>{"/volume1", "/volume2"}));
    box_->WriteFile(conf, "role=\"1\"\n");  // no id
    // Without gluster_id the volume is not taken as a brick.
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "0");
    box_->WriteFile(conf, "gluster_id=\"g1\"\nrole=\"1\"\n");
    box_->WriteFile("/etc/orvainfo.conf", "join_kor_cms=\"no\"\n");
    // With join_kor_cms set to no, the check returns 0 even with a valid id and role.
    EXPECT_EQ(Probe({"gluster", "/volume1"}).Get("ret"), "0");
}

}  // namespace
