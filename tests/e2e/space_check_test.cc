// The space checks on an appliance with a stand-in partition tool, a real RAID system device
// (a loop device at /dev/md0) and real size-limited volumes.
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/space_probe/space_fixture.h"

namespace {

using space_test::Answer;
using space_test::SpaceBox;

constexpr char kSfdisk[] = "/sbin/sfdisk";
// Holds the keys each test writes here: unique for the model, ali_kor for the alternative layout,
// and supportraid for the RAID system device.
constexpr char kDefaults[] = "/etc.defaults/orvainfo.conf";
constexpr char kPatchDir[] = "/tmp/patch";
constexpr char kModel[] = "orva_x86_64_model";

class SpaceCheck : public SpaceBox {
  protected:
    // The partition tool answers each partition query with its line (empty: nothing).
    void Partitions(const std::string &line1, const std::string &line3,
                    const std::string &line5 = "", const std::string &line7 = "") {
        // The script switches on $3, because the tool's arguments are -l, -uS, -N<n>, DISK. Each
        // line is wrapped in single quotes, so a line must not contain a quote. An empty line
        // makes the tool print a blank line, which the check cannot read.
        box_->SetTool(kSfdisk, "", 0,
                      "case \"$3\" in\n"
                      "-N1) printf '%s\\n' '" +
                          line1 +
                          "' ;;\n"
                          "-N3) printf '%s\\n' '" +
                          line3 +
                          "' ;;\n"
                          "-N5) printf '%s\\n' '" +
                          line5 +
                          "' ;;\n"
                          "-N7) printf '%s\\n' '" +
                          line7 +
                          "' ;;\n"
                          "esac");
    }
    // An installed system of build, and a patch of build with the given sizes.
    void Versions(int system_build, int patch_build, long long extract_kb, long long package_kb) {
        // Puts the model into the defaults so that it matches the patch's unique key written
        // below; the model check then passes.
        box_->WriteFile(kDefaults, std::string("unique=\"") + kModel + "\"\n");
        box_->WriteFile("/etc.defaults/VERSION",
                        "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                        "productversion=\"6.2\"\nbuildnumber=\"" +
                            std::to_string(system_build) + "\"\n");
        // Sizes are in KB. The index-db and hdpack sizes are zero, so only extract_kb and
        // package_kb drive the checks.
        box_->WriteFile(std::string(kPatchDir) + "/VERSION",
                        std::string("unique=\"") + kModel +
                            "\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                            "productversion=\"7.0\"\nbuildnumber=\"" +
                            std::to_string(patch_build) + "\"\nextractsize=\"" +
                            std::to_string(extract_kb) + "\"\npackageextractsize=\"" +
                            std::to_string(package_kb) +
                            "\"\nindexdbextractsize=\"0\"\norvahdpackimgextractsize=\"0\"\n");
    }
    std::string Message() const {
        return box_->Exists("/tmp/update.message") ? box_->ReadFile("/tmp/update.message")
                                                   : "<none>";
    }
};

TEST_F(SpaceCheck, PartitionQueryRunsTheToolAndReadsItsFirstLine) {
    Start();
    // The first output line is read as "start size id": ret is the size, start the first field,
    // and id is parsed as hex ("fd"). The second line is ignored.
    box_->SetTool(kSfdisk, "2048 4980480 fd\nsecond line 1 2\n", 0);
    Answer a = Probe({"rcpart", "2", "/dev/sdb"});
    EXPECT_EQ(a.Get("ret"), "4980480");
    EXPECT_EQ(a.Get("start"), "2048");
    EXPECT_EQ(a.Get("id"), "fd");
    // "sda" without a path is queried as /dev/sda, as the recorded calls show.
    EXPECT_EQ(Probe({"rcpart", "1", "sda"}).Get("ret"), "4980480");
    EXPECT_EQ(box_->ToolCalls(kSfdisk), (std::vector<std::vector<std::string>>{
                                            {kSfdisk, "-l", "-uS", "-N2", "/dev/sdb"},
                                            {kSfdisk, "-l", "-uS", "-N1", "/dev/sda"},
                                        }));
    struct Case {
        const char *out;
    } bad[] = {{"2048 4980480\n"}, {""}, {"garbage here 83\n"}, {"-1 5 83\n"}};
    for (const Case &c : bad) {
        SCOPED_TRACE(c.out);
        box_->SetTool(kSfdisk, c.out, 0);
        Answer b = Probe({"rcpart", "1", "/dev/sda"});
        EXPECT_EQ(b.Get("ret"), "-1");
        EXPECT_EQ(b.Get("start"), "-99");
    }
}

TEST_F(SpaceCheck, SystemPartitionOneKilobyteShortFailsAndExactFits) {
    Start();
    // 200000 sectors: 100000 KB; partition 3 too early for the resizable layout.
    Partitions("2048 200000 83", "1000000 1000 83");
    // The check adds 10240 KB to the request: 89760 + 10240 = 100000 fits the 100000 KB partition,
    // while 89761 needs 100001.
    EXPECT_EQ(Probe({"syspart", std::to_string(100000 - 10240)}).Get("ret"), "1");
    EXPECT_EQ(Probe({"syspart", std::to_string(100000 - 10240 + 1)}).Get("ret"), "0");
    EXPECT_TRUE(Logged("System Partition is not sufficient. (100000 < 100001)")) << AllMessages();
    // Partition 3 starts at sector 1000000, so the layout counts as not resizable and the real
    // size is used.
    EXPECT_TRUE(Logged("System Partition is not resizeable. (1000000)"));
}

TEST_F(SpaceCheck, ResizableSystemPartitionCountsAsItsFixedCapacity) {
    Start();
    Partitions("2048 530082 83", "1333332 1000 83");
    // With partition 3 at 1333332, a system partition of up to 530082 sectors counts as resizable;
    // 530083 does not.
    EXPECT_EQ(Probe({"resizable", "530082"}).Get("ret"), "1");
    EXPECT_EQ(Probe({"resizable", "273042"}).Get("ret"), "1");
    EXPECT_EQ(Probe({"resizable", "530083"}).Get("ret"), "0");
    // Here the capacity is taken as 361431 KB rather than the real 530082 / 2 = 265041 KB.
    EXPECT_EQ(Probe({"syspart", std::to_string(361431 - 10240)}).Get("ret"), "1");
    EXPECT_EQ(Probe({"syspart", std::to_string(361431 - 10240 + 1)}).Get("ret"), "0");
    EXPECT_TRUE(Logged("System Partition is not sufficient. (361431 < 361432)")) << AllMessages();

    // Partition 3 starting at 1333331 is not beyond the limit: the real size counts.
    Partitions("2048 530082 83", "1333331 1000 83");
    // One sector earlier, the same 530082-sector partition is no longer resizable.
    EXPECT_EQ(Probe({"resizable", "530082"}).Get("ret"), "0");
    // The real size now decides: 265041 - 10240 passes and one KB more fails.
    EXPECT_EQ(Probe({"syspart", std::to_string(265041 - 10240)}).Get("ret"), "1");
    EXPECT_EQ(Probe({"syspart", std::to_string(265041 - 10240 + 1)}).Get("ret"), "0");
}

TEST_F(SpaceCheck, AlternativeLayoutUsesPartitionsFiveAndSeven) {
    Start();
    // ali_kor makes the check query partitions 5 and 7 in place of 1 and 3.
    box_->WriteFile(kDefaults, "ali_kor=\"yes\"\n");
    Partitions("", "", "2048 530082 83", "1400000 1000 83");
    // Partition 7 starts beyond 1333332, so the fixed 361431 KB capacity applies here too.
    EXPECT_EQ(Probe({"syspart", std::to_string(361431 - 10240)}).Get("ret"), "1");
    auto calls = box_->ToolCalls(kSfdisk);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][3], "-N5");
    EXPECT_EQ(calls[1][3], "-N7");
}

TEST_F(SpaceCheck, UnreadablePartitionFailsTheCheck) {
    Start();
    // Partition 1 cannot be read, so the size check fails and the failing device, /dev/sda1, is
    // logged.
    Partitions("no numbers", "");
    EXPECT_EQ(Probe({"syspart", "1"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda1) failed")) << AllMessages();
    Partitions("2048 530082 83", "nothing");
    // The resizable check also reads partition 3, so an unreadable partition 3 fails it.
    EXPECT_EQ(Probe({"resizable", "530082"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda3) failed"));
}

TEST_F(SpaceCheck, RaidSystemPartitionIsMeasuredOnTheDevice) {
    sandbox::Options o;
    // A 16 MB device at /dev/md0 gives 16384 KB, measured on the device instead of through the
    // partition tool.
    o.partitions.push_back({"/dev/md0", "none", 16, {}});
    Start(o);
    box_->WriteFile(kDefaults, "supportraid=\"yes\"\n");
    EXPECT_EQ(Probe({"syspart", std::to_string(16384 - 10240)}).Get("ret"), "1");
    EXPECT_EQ(Probe({"syspart", std::to_string(16384 - 10240 + 1)}).Get("ret"), "0");
    EXPECT_TRUE(Logged("System Partition is not sufficient. (16384 < 16385)")) << AllMessages();
}

TEST_F(SpaceCheck, RaidSystemDeviceMissingFailsTheCheck) {
    Start();
    box_->WriteFile(kDefaults, "supportraid=\"yes\"\n");
    // With supportraid set and no /dev/md0, opening the device fails and the check returns 0.
    EXPECT_EQ(Probe({"syspart", "1"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("Failed to open [/dev/md0]")) << AllMessages();
}

// The installation environment: the only place where an installed build of 7277 or older
// passes the upgrade-path gate, so the data-volume check runs there.
class SpaceCheckPackage : public SpaceCheck {
  protected:
    void StartWith(std::map<std::string, unsigned> volumes, bool disk_system = true) {
        sandbox::Options o;
        // Not an installed system: this is the installation environment where the volume check
        // runs for older builds.
        o.installed_system = false;
        o.volumes = std::move(volumes);
        // The ext4 disk partition is what the check mounts at /tmpRoot. Without it the mount
        // fails, as the last package test shows.
        if (disk_system) o.partitions.push_back({"/dev/sda1", "ext4", 16, {}});
        Start(o);
        // Partition 1 is 4000000 sectors (2000000 KB) and is not resizable, so its real size is
        // the limit.
        Partitions("2048 4000000 83", "5000000 1000 83");
    }
    // Runs the package check with network install set to 1 and kPatchDir as the patch directory.
    Answer Check() { return Probe({"checkpkg", "1", kPatchDir}); }
};

TEST_F(SpaceCheckPackage, VolumeWithoutTwiceThePackageSizeIsRefusedWithTheSizeToFree) {
    // A 2048 MB volume against a 1048576 KB (1024 MB) package.
    StartWith({{"/volume1", 2048}});
    Versions(7200, 7400, 100000, 1048576);
    Answer a = Check();
    EXPECT_EQ(a.Get("ret"), "16") << AllMessages();
    // The message asks for 2049.00 MB, which a 2049 MB volume satisfies in the next test.
    EXPECT_EQ(Message(),
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 2049.00 MB available.\"\n");
    EXPECT_TRUE(Logged("[CheckPackageSize] Find [1] internal volume, external volume count= [0]"));
    EXPECT_TRUE(Logged("CheckPackageSize, err=-1"));
    // The check unmounts /tmpRoot on the refusal path as well.
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(SpaceCheckPackage, VolumeWithMoreThanTwiceThePackageSizePasses) {
    // The USB share is not what passes here; /volume2 at 2049 MB is enough.
    StartWith({{"/volumeUSB1/usbshare", 4}, {"/volume1", 4}, {"/volume2", 2049}});
    Versions(7200, 7400, 100000, 1048576);
    Answer a = Check();
    EXPECT_EQ(a.Get("ret"), "0") << AllMessages();
    EXPECT_EQ(a.Get("extract"), "100000");
    EXPECT_EQ(Message(), "<none>");
    EXPECT_TRUE(Logged("CheckPackageSize, err=0"));
    // Only a prefix is matched, because the external volume count is not fixed by this test.
    EXPECT_TRUE(
        LoggedPrefix("[CheckPackageSize] Find [3] internal volume, external volume count= ["));
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(SpaceCheckPackage, OnlyUsbAndSataVolumesPass) {
    StartWith({{"/volumeUSB1/usbshare", 4}, {"/volumeSATA1/satashare", 4}});
    Versions(7200, 7400, 100000, 1048576);
    EXPECT_EQ(Check().Get("ret"), "0") << AllMessages();
    // With only USB and SATA shares, no volume is counted and the check still passes.
    EXPECT_FALSE(LoggedPrefix("[CheckPackageSize] Find"));
    EXPECT_TRUE(Logged("CheckPackageSize, err=0"));
}

TEST_F(SpaceCheckPackage, Build7278SkipsTheVolumeCheck) {
    StartWith({{"/volume1", 4}});
    // An installed build of 7278 is past the gate, so no CheckPackageSize result is logged.
    Versions(7278, 7400, 100000, 1048576);
    EXPECT_EQ(Check().Get("ret"), "0") << AllMessages();
    EXPECT_FALSE(LoggedPrefix("CheckPackageSize, err="));
}

TEST_F(SpaceCheckPackage, SystemPartitionTooSmallIsRefusedWithItsMessage) {
    StartWith({{"/volume1", 4}});
    // An extract size of 1989761 KB needs 10240 KB more than that, which is one KB beyond the
    // 2000000 KB partition.
    Versions(7200, 7400, 2000000 - 10240 + 1, 0);
    EXPECT_EQ(Check().Get("ret"), "16") << AllMessages();
    EXPECT_EQ(Message(),
              "extramsg=\"System volume is insufficient to extract upgrade patch, please backup "
              "all files and restore to factory default.\"\n");
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(SpaceCheckPackage, PatchWithoutVersionAndModelMismatchKeepTheirCodes) {
    StartWith({{"/volume1", 4}});
    Versions(7200, 7400, 1000, 0);
    box_->Remove(std::string(kPatchDir) + "/VERSION");
    EXPECT_EQ(Check().Get("ret"), "7");
    // The VERSION file was removed above, so it is written again before testing the model
    // mismatch.
    Versions(7200, 7400, 1000, 0);
    // Replaces the model in the defaults so that it differs from the patch's unique key.
    box_->WriteFile(kDefaults, "unique=\"other_model\"\n");
    EXPECT_EQ(Check().Get("ret"), "12");
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(SpaceCheckPackage, DiskSystemNewerThanThePatchIsRefusedAndUnmounted) {
    sandbox::Options o;
    o.installed_system = false;
    o.volumes = {{"/volume1", 4}};
    // The disk's own system files report build 7500, newer than the patch's 7400.
    o.partitions.push_back(
        {"/dev/sda1",
         "ext4",
         16,
         {{"/etc.defaults/orvainfo.conf", std::string("unique=\"") + kModel + "\"\n"},
          {"/etc.defaults/VERSION",
           "majorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nbuildnumber=\"7500\"\n"}}});
    Start(o);
    Partitions("2048 4000000 83", "5000000 1000 83");
    Versions(7300, 7400, 1000, 0);
    EXPECT_EQ(Check().Get("ret"), "10") << AllMessages();
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));
}

TEST_F(SpaceCheckPackage, DiskWithoutSystemPassesAndUnmountableDiskFails) {
    StartWith({{"/volume1", 4}});
    Versions(7300, 7400, 1000, 0);
    // The ext4 partition holds no system files, so the check passes and unmounts.
    EXPECT_EQ(Check().Get("ret"), "0") << AllMessages();
    EXPECT_FALSE(box_->Mounted("/tmpRoot"));

    // StartWith replaces the appliance, so no earlier state carries over.
    StartWith({{"/volume1", 4}}, false);
    Versions(7300, 7400, 1000, 0);
    EXPECT_EQ(Check().Get("ret"), "5");
    EXPECT_TRUE(Logged("fail to mount root partition at /tmpRoot")) << AllMessages();
}

TEST_F(SpaceCheck, DecompressesWithExactlyNeedPlusMarginFree) {
    sandbox::Options o;
    o.volumes = {{"/volume1", 64}};  // empty: 65536 KB free
    Start(o);
    // 50000 + 5000 + 200 + 96 = 55296 KB, plus 10240 KB, is exactly the 65536 KB free, so the
    // check passes; 97 needs 65537.
    EXPECT_EQ(Probe({"decompress", "/volume1", "50000", "5000", "200", "96"}).Get("ret"), "1");
    EXPECT_EQ(Probe({"decompress", "/volume1", "50000", "5000", "200", "97"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("Require 65537 KB > free space 65536 KB")) << AllMessages();
    // All sizes zero are refused as bad parameters.
    EXPECT_EQ(Probe({"decompress", "/volume1", "0", "0", "0", "0"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("Bad parameters 0"));
    // A volume path that does not exist fails statfs, and the errno text is logged.
    EXPECT_EQ(Probe({"decompress", "/volume9", "1", "0", "0", "0"}).Get("ret"), "0");
    EXPECT_TRUE(Logged("Failed to statfs /volume9 [No such file or directory]"));
}

TEST_F(SpaceCheck, MigrationBackupEstimateLogsWhenTheFilesDoNotFit) {
    sandbox::Options o;
    o.volumes = {{"/volume1", 16}};
    Start(o);
    // rd.gz is 102400 bytes, which is what is weighed against the free-byte argument.
    box_->WriteFile("/volume1/p/rd.gz", std::string(100 * 1024, 'x'));
    box_->WriteFile("/volume1/p/hda1.tgz", std::string(1024 * 1024, 'x'));  // not copied
    // 204800 free bytes hold the 102400-byte rd.gz, so nothing is logged.
    Probe({"estimate", "/volume1/p", std::to_string(200 * 1024)});
    EXPECT_FALSE(Logged("not enough space.")) << AllMessages();
    // 51200 free bytes do not hold it, so the estimate logs the shortage.
    Probe({"estimate", "/volume1/p", std::to_string(50 * 1024)});
    EXPECT_TRUE(Logged("not enough space.")) << AllMessages();
}

}  // namespace
