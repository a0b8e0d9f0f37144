// The patch builder, checked with the appliance's own tools in the sandbox: its lists verify
// with cksum_check_dir, its corruptions do not, its archive is a real xz archive.
//
// cksum_check_dir runs in the sandbox (its "/usr/bin/cksum -o 3" and its /tmp): this test
// binary is copied in and started again with ORVA_PATCH_TEST_CHECK set to a directory; it then
// prints the result code and exits before any test runs.
#include "patch/patch_builder.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/cksum/cksum.h"

namespace {

// Set to a directory, this variable turns the test binary into a one-shot checker of that
// directory; Check sets it only for the run it starts inside the sandbox.
constexpr char kCheckEnv[] = "ORVA_PATCH_TEST_CHECK";

// Runs during static initialisation, before main and so before gtest sees any test. With the
// variable set, the process prints cksum_check_dir's result code on one line and leaves through
// _exit(0), which skips atexit handlers and static destructors. Its exit status is therefore 0
// whatever the check says; the verdict travels only in stdout.
const bool kInsideSandbox = [] {
    const char *dir = getenv(kCheckEnv);
    if (dir == nullptr) return false;
    printf("%d\n", cksum_check_dir(dir));
    fflush(stdout);
    _exit(0);
}();

// Where Start copies this binary inside the sandbox, and what Check runs there.
constexpr char kSelf[] = "/root/orva_patch_tests";

class PatchBuilder : public ::testing::Test {
  protected:
    // Brings up the appliance for `system`, writes its VERSION and orvainfo.conf, and copies the
    // running test binary in. Check needs that copy to run cksum_check_dir with the sandbox's own
    // cksum and /tmp.
    void Start(const patch::SystemSpec &system = {}) {
        try {
            box_ = std::make_unique<sandbox::Appliance>(patch::SystemOptions(system));
        } catch (const std::exception &e) {
            FAIL() << "the appliance sandbox is unavailable: " << e.what();
        }
        patch::WriteSystem(*box_, system);
        char self[PATH_MAX];
        // readlink does not terminate the string, so one byte is held back for the '\0' written
        // just after.
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        box_->CopyIn(self, kSelf);
    }

    // cksum_check_dir of dir, run in the sandbox.
    int Check(const std::string &dir) {
        // The variable is set only around this run and then emptied again.
        box_->SetEnv(kCheckEnv, dir);
        sandbox::RunResult r = box_->Run({kSelf}, std::chrono::seconds(30));
        box_->SetEnv(kCheckEnv, "");
        // The child always exits 0, so any other status means it failed before reaching the
        // initialiser, for example because the copy is missing.
        EXPECT_EQ(r.exit_status, 0) << r.err;
        // -1 stands for "nothing printed", which no cksum result code shares. Otherwise the first
        // number of the output is the code.
        return r.out.empty() ? -1 : std::stoi(r.out);
    }

    std::unique_ptr<sandbox::Appliance> box_;
};

// Takes the third whitespace-separated word of each line as the name. Example: "4038471504 4096
// zImage 4100 377" gives "zImage". A trailer line would give its size field, so this is only meant
// for lists without one.
std::vector<std::string> Names(const std::string &list) {
    std::vector<std::string> names;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string crc, size, name;
        words >> crc >> size >> name;
        names.push_back(name);
    }
    return names;
}

TEST_F(PatchBuilder, FullPatchVerifiesAndItsArchiveDecompresses) {
    Start();
    const std::string dir = patch::kSandboxPatchDir;  // where a spec left at its default lays it
    patch::PatchSpec spec;
    spec.archive_bytes = 300000;
    spec.packages = {{"a.spk", "package a"}};
    spec.indexdb = "indexdb";
    spec.hdpack = "hdpack";
    spec.sas_fw_tool = {{"tool", "#!/bin/sh\n"}};
    spec.noflashupdate = true;
    spec.update_orvaboot1 = true;
    spec.extra_files = {{"OrvaBootLoader.conf", "conf"}};
    spec.images["vender"] = "vendor data";
    patch::BuiltPatch built = patch::WritePatch(*box_, spec);

    // List order as the builder writes it: the program first, then the images in the map's
    // alphabetical order, the archive, companions, markers, extra files, and VERSION last.
    const std::vector<std::string> expected = {"updater",
                                               "grub_cksum.orva",
                                               "rd.gz",
                                               "vender",
                                               "zImage",
                                               "hda1.tgz",
                                               "packages/a.spk",
                                               "indexdb.txz",
                                               "orvahdpack_img.txz",
                                               "sas_fw_upgrade_tool/tool",
                                               "noflashupdate",
                                               ".update_orvaboot1",
                                               "OrvaBootLoader.conf",
                                               "VERSION"};
    EXPECT_EQ(built.files, expected);
    EXPECT_EQ(Names(built.list), expected);
    EXPECT_EQ(box_->ReadFile(dir + "/checksum.orva"), built.list);
    // extractsize is the archive's 300000 bytes in KB rounded up: 300000 / 1024 = 292.97, which
    // gives 293.
    EXPECT_EQ(box_->ReadFile(dir + "/VERSION"),
              "unique=\"orva_x86_64_ds\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
              "productversion=\"7.1\"\nbuildphase=\"0\"\nbuildnumber=\"70100\"\n"
              "extractsize=\"293\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
              "orvahdpackimgextractsize=\"0\"\n");
    EXPECT_EQ(Check(dir), CKSUM_OK);

    sandbox::RunResult xz = box_->Run({"/usr/bin/xz", "-cd", dir + "/hda1.tgz"});
    EXPECT_EQ(xz.exit_status, 0) << xz.err;
    EXPECT_EQ(xz.out.size(), 300000u);
    // The bytes xz gives back inside the sandbox are the ones the builder reports, so tests can
    // compare unpacked data without decompressing themselves.
    EXPECT_TRUE(xz.out == built.archive_data);

    // The entries carry what the appliance's "cksum -o 3" prints.
    sandbox::RunResult ck =
        box_->Run({"/usr/bin/cksum", "-o", "3", "zImage"}, std::chrono::seconds(30), dir);
    ASSERT_EQ(ck.exit_status, 0) << ck.err;
    // Keeps "CRC SIZE" from the appliance's own cksum. The list entry must then hold exactly those
    // words followed by " zImage ".
    std::string words = ck.out.substr(0, ck.out.find(" zImage"));
    EXPECT_NE(built.list.find(words + " zImage "), std::string::npos) << ck.out << built.list;
}

// Dropping an entry passes without a trailer, because the verifier only checks what is listed.
// With a trailer it fails, because the trailer's totals still count the dropped file.
TEST_F(PatchBuilder, TrailerAndCorruptionsAsAsked) {
    const std::string dir = patch::kSandboxPatchDir;
    struct Row {
        const char *trace;
        patch::ListOptions list;
        int expected;
    } rows[] = {
        {"trailer", {true, {}}, CKSUM_OK},
        {"wrong CRC", {false, {"zImage", patch::Corrupt::kCrc}}, CKSUM_ERR_INVALID},
        {"wrong size", {false, {"rd.gz", patch::Corrupt::kSize}}, CKSUM_ERR_INVALID},
        {"wrong sample", {false, {"VERSION", patch::Corrupt::kSampleSum}}, CKSUM_ERR_INVALID},
        {"dropped, no trailer", {false, {"rd.gz", patch::Corrupt::kDrop}}, CKSUM_OK},
        {"dropped, trailer", {true, {"rd.gz", patch::Corrupt::kDrop}}, CKSUM_ERR_INVALID},
    };
    // A single sandbox serves all rows. Each row removes the patch directory at the end, because
    // WritePatch keeps existing files and a stale file would otherwise carry into the next row's
    // list.
    Start();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.trace);
        patch::PatchSpec spec;
        // Without archive and program the list holds only the images and VERSION, which are the
        // entries the rows corrupt.
        spec.archive_bytes.reset();
        spec.updater = false;
        spec.list = row.list;
        patch::BuiltPatch built = patch::WritePatch(*box_, spec);
        EXPECT_EQ(built.list.find("#Orvacksum ") != std::string::npos, row.list.trailer);
        EXPECT_EQ(Check(dir), row.expected) << built.list;
        box_->Remove(dir);
    }
}

TEST_F(PatchBuilder, VersionKeysChangeAndExtractSizeIsChosen) {
    Start();
    const std::string dir = patch::kSandboxPatchDir;
    patch::PatchSpec spec;
    spec.archive_bytes.reset();
    spec.updater = false;
    spec.write_list = false;
    spec.extract_size_kb = 12;
    // Removing "unique" drops the first line, "buildnumber" keeps its place with the new value,
    // and the unknown key "extra" is appended after the extract sizes.
    spec.version_keys = {{"unique", std::nullopt}, {"buildnumber", "x"}, {"extra", "1"}};
    patch::BuiltPatch built = patch::WritePatch(*box_, spec);
    EXPECT_EQ(built.version,
              "majorversion=\"7\"\nminorversion=\"1\"\nproductversion=\"7.1\"\n"
              "buildphase=\"0\"\nbuildnumber=\"x\"\nextractsize=\"12\"\n"
              "packageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
              "orvahdpackimgextractsize=\"0\"\nextra=\"1\"\n");
    EXPECT_FALSE(box_->Exists(dir + "/checksum.orva"));
    EXPECT_FALSE(box_->Exists(dir + "/hda1.tgz"));
    EXPECT_FALSE(box_->Exists(dir + "/updater"));
}

// The installed VERSION holds five keys with no "unique" and no extract sizes. orvainfo.conf loses
// its default os_name and gains the added key after "unique".
TEST_F(PatchBuilder, InstalledSystemHasItsFilesAndAVerifiableBootPartition) {
    patch::SystemSpec system;
    system.version.build = 42218;
    system.orvainfo = {{"support_emmc_boot", "yes"}, {"os_name", std::nullopt}};
    system.factory_files = {{"EFI/boot/", ""}, {"GRUB_VER", "GRUB_VERSION=\"3\"\n"}};
    Start(system);
    EXPECT_EQ(box_->ReadFile("/etc.defaults/VERSION"),
              "majorversion=\"7\"\nminorversion=\"1\"\nproductversion=\"7.1\"\n"
              "buildphase=\"0\"\nbuildnumber=\"42218\"\n");
    EXPECT_EQ(box_->ReadFile("/etc.defaults/orvainfo.conf"),
              "unique=\"orva_x86_64_ds\"\nsupport_emmc_boot=\"yes\"\n");
    EXPECT_EQ(box_->PartitionList("/dev/orvaboot2"),
              (std::vector<std::string>{"checksum.orva", "grub_cksum.orva", "lost+found", "rd.gz",
                                        "vendor", "zImage"}));
    EXPECT_EQ(box_->PartitionFile("/dev/orvaboot2", "vendor"), system.boot_images["vendor"]);
    EXPECT_EQ(box_->PartitionFile("/dev/orvaboot1", "GRUB_VER"), "GRUB_VERSION=\"3\"\n");
    EXPECT_TRUE(box_->Exists("/volume1"));

    // The boot partition's own list is checked where the appliance verifies it, on the mounted
    // partition, with the same checker as the patches.
    ASSERT_EQ(box_->Run({"/bin/mkdir", "-p", "/tmp/bootmnt"}).exit_status, 0);
    sandbox::RunResult m = box_->Run({"/bin/mount", "/dev/orvaboot2", "/tmp/bootmnt"});
    ASSERT_EQ(m.exit_status, 0) << m.err;
    EXPECT_EQ(Check("/tmp/bootmnt"), CKSUM_OK);
    EXPECT_EQ(box_->Run({"/bin/umount", "/tmp/bootmnt"}).exit_status, 0);
}

}  // namespace
