/*
 * Tests the version records and the upgrade-path gate against real files. The fixture makes a
 * temporary directory per test and lays out root/etc.defaults and patch/VERSION in it. The
 * UpgradePath tests build records in memory with System and Patch and read the fixed message file
 * and update log, unlinking them first so that each check sees only its own output. Table rows are
 * labelled with SCOPED_TRACE.
 */
#include "base/version.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parents and sets the mode only after writing, so a read-only mode such as 0400
// does not stop the content from being written.
void Write(const fs::path &path, const std::string &content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
}

class VersionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/versionXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The default info holds only unique, so os_name takes the "KOR" fallback. Each call
    // overwrites both files, which lets table rows reuse one root.
    void WriteSystem(const std::string &version,
                     const std::string &info = "unique=\"kor_x86_nx4\"\n") {
        Write(dir_ / "root/etc.defaults/orvainfo.conf", info);
        Write(dir_ / "root/etc.defaults/VERSION", version);
    }
    fs::path dir_;
};

// Minor 123 combines with major 6 to 623; the word "release" as buildphase parses to 0.
const char kSystem[] =
    "majorversion=\"6\"\nminorversion=\"123\"\nbuildphase=\"release\"\n"
    "productversion=\"6.1\"\nbuildnumber=\"7400\"\n";

// Holds every key UPDTGetPatchVersion requires, and a buildphase of "3" that parses to 3.
const char kPatch[] =
    "unique=\"kor_x86_nx4\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"3\"\n"
    "productversion=\"7.0\"\nbuildnumber=\"8000\"\nextractsize=\"1048576\"\n"
    "packageextractsize=\"20\"\nindexdbextractsize=\"30\"\norvahdpackimgextractsize=\"40\"\n";

TEST_F(VersionTest, SystemRecordIsReadAndCombined) {
    WriteSystem(kSystem);
    SystemVersionInfo info{};
    int code = 0;
    // The root is passed without a trailing slash, so the paths read are
    // root/etc.defaults/orvainfo.conf and root/etc.defaults/VERSION.
    ASSERT_EQ(UPDTGetSystemVersion((dir_ / "root").c_str(), &info, &code), 0);
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 123);
    EXPECT_EQ(info.version, 623);
    EXPECT_EQ(info.build, 7400);
    EXPECT_EQ(info.phase, 0);  // a word gives 0
    EXPECT_STREQ(info.product_version, "6.1");
    EXPECT_STREQ(info.unique, "kor_x86_nx4");
    EXPECT_STREQ(info.os_name, "KOR");
}

// Each row fails at a different step. The first lacks unique and stops before any version key. The
// next two lack a required version key. The last two parse but fail the range check: build 0, and
// 0 with 99 combining to 99.
TEST_F(VersionTest, SystemRecordFailures) {
    struct Row {
        const char *name;
        const char *info;
        const char *version;
        int code;
    } rows[] = {
        {"no unique", "os_name=\"x\"\n", kSystem, UPDT_ERR_SYSTEM_UNIQUE},
        {"no major", "unique=\"a\"\n", "minorversion=1\nbuildphase=1\nbuildnumber=9\n",
         UPDT_ERR_SYSTEM_VERSION},
        {"no build", "unique=\"a\"\n", "majorversion=6\nminorversion=1\nbuildphase=1\n",
         UPDT_ERR_SYSTEM_VERSION},
        {"build 0", "unique=\"a\"\n",
         "majorversion=6\nminorversion=1\nbuildphase=1\nbuildnumber=0\n", UPDT_ERR_SYSTEM_VERSION},
        {"version 99", "unique=\"a\"\n",
         "majorversion=0\nminorversion=99\nbuildphase=1\nbuildnumber=5\n", UPDT_ERR_SYSTEM_VERSION},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteSystem(row.version, row.info);
        SystemVersionInfo info{};
        int code = 0;
        EXPECT_EQ(UPDTGetSystemVersion((dir_ / "root").c_str(), &info, &code), -1);
        EXPECT_EQ(code, row.code);
    }
    // With a null root the function returns before touching *code, so code stays 0.
    int code = 0;
    EXPECT_EQ(UPDTGetSystemVersion(nullptr, nullptr, &code), -1);
    EXPECT_EQ(code, 0);
}

TEST_F(VersionTest, PatchRecordIsReadWithItsSizes) {
    // Mode 0400 still passes the owner-read check.
    Write(dir_ / "patch/VERSION", kPatch, 0400);
    PatchVersionInfo info{};
    int code = 0;
    ASSERT_EQ(UPDTGetPatchVersion((dir_ / "patch").c_str(), &info, &code), 0);
    EXPECT_EQ(info.version, 700);
    EXPECT_EQ(info.build, 8000);
    EXPECT_EQ(info.phase, 3);
    EXPECT_EQ(info.extract_size_kb, 1048576);
    EXPECT_EQ(info.package_extract_size_kb, 20);
    EXPECT_EQ(info.indexdb_extract_size_kb, 30);
    EXPECT_EQ(info.hdpack_extract_size_kb, 40);
}

// The rows fail in this order: the empty file at the size check, mode 0044 at the owner-read bit,
// kPatch without its first line at unique, and a file without extractsize at the second list of
// keys.
TEST_F(VersionTest, PatchRecordFailures) {
    struct Row {
        const char *name;
        std::string content;
        mode_t mode;
        int code;
    } rows[] = {
        {"empty file", "", 0644, UPDT_ERR_PATCH_VERSION},
        {"no owner read bit", kPatch, 0044, UPDT_ERR_PATCH_VERSION},
        {"no unique", std::string(kPatch).substr(std::string(kPatch).find('\n') + 1), 0644,
         UPDT_ERR_PATCH_UNIQUE},
        {"no extract size",
         "unique=a\nmajorversion=7\nminorversion=0\nbuildphase=1\nbuildnumber=2\n", 0644,
         UPDT_ERR_PATCH_VERSION},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Removed before each row because a file left with mode 0044 could not be reopened for
        // writing.
        fs::remove_all(dir_ / "patch");
        Write(dir_ / "patch/VERSION", row.content, row.mode);
        PatchVersionInfo info{};
        int code = 0;
        EXPECT_EQ(UPDTGetPatchVersion((dir_ / "patch").c_str(), &info, &code), -1);
        EXPECT_EQ(code, row.code);
    }
    fs::remove_all(dir_ / "patch");
    // A directory named VERSION fails the regular-file check and gives UPDT_ERR_PATCH_VERSION.
    fs::create_directories(dir_ / "patch/VERSION");
    PatchVersionInfo info{};
    int code = 0;
    EXPECT_EQ(UPDTGetPatchVersion((dir_ / "patch").c_str(), &info, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_PATCH_VERSION);
}

// Mirrors the combined-version formula of the reader. phase is fixed at 2, which shows up in the
// log line as the third number, e.g. 7.0.2.7321.
SystemVersionInfo System(int major, int minor, int build, const char *product = "") {
    SystemVersionInfo s{};
    s.major = major;
    s.minor = minor;
    s.version = major * 100 + minor % 100;
    s.build = build;
    s.phase = 2;
    snprintf(s.product_version, sizeof s.product_version, "%s", product);
    return s;
}

// The minor is always 0 and the product version always "7.0", so the log lines name the patch as
// 7.0.<build>.
PatchVersionInfo Patch(int major, int build) {
    PatchVersionInfo p{};
    p.major = major;
    p.version = major * 100;
    p.build = build;
    snprintf(p.product_version, sizeof p.product_version, "7.0");
    return p;
}

TEST(UpgradePath, MinimumVersionMessages) {
    struct Row {
        int major, minor, build;
        const char *message;
    } rows[] = {
        {2, 0, 100, "Please upgrade to KOR 2.1 first."},
        {4, 2, 3000, "Please upgrade to KOR 4.3 first."},
        {4, 99, 4000, "Please upgrade to KOR 5.0 first."},
        {5, 2, 5564, "Please upgrade to KOR 5.2-5565 first."},
        {6, 2, 7320, "Please upgrade to KOR 6.0-7321 first."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        // Unlinked so that the file read back holds only this row's message.
        unlink("/tmp/update.message");
        SystemVersionInfo s = System(row.major, row.minor, row.build);
        PatchVersionInfo p = Patch(7, 9000);
        int code = 0;
        EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 0, &code), -1);
        EXPECT_EQ(code, UPDT_ERR_TOO_OLD);
        EXPECT_EQ(ReadAll("/tmp/update.message"),
                  std::string("extramsg=\"") + row.message + "\"\n");
    }
}

// With the installation-environment flag, 2.0 build 100 skips the age gate, and patch build 9000
// is not below 100, so no message file is written.
TEST(UpgradePath, InstallationEnvironmentSkipsTheMinimumVersion) {
    unlink("/tmp/update.message");
    SystemVersionInfo s = System(2, 0, 100);
    PatchVersionInfo p = Patch(7, 9000);
    int code = 0;
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 1, 1, &code), 0);
    EXPECT_NE(access("/tmp/update.message", F_OK), 0);
}

// Build 100 would also be too old, but major 1 is refused first with UPDT_ERR_MAJOR, and that path
// writes no message file.
TEST(UpgradePath, MajorBelowTwoIsRefusedFirst) {
    unlink("/tmp/update.message");
    SystemVersionInfo s = System(1, 0, 100);
    PatchVersionInfo p = Patch(7, 9000);
    int code = 0;
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 0, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_MAJOR);
    EXPECT_NE(access("/tmp/update.message", F_OK), 0);
}

// Equal builds 7321 are refused under the strict order and accepted with either flag; patch 7320
// below system 7321 is refused even with both. The two accepted runs then check both forms of the
// log line.
TEST(UpgradePath, BuildOrderAndLogLine) {
    SystemVersionInfo s = System(7, 0, 7321);
    PatchVersionInfo p = Patch(7, 7321);
    int code = 0;
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 0, &code), -1);
    EXPECT_EQ(code, UPDT_ERR_BUILD_ORDER);
    code = 0;
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 1, 1, &code), 0);
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 1, &code), 0);
    p.build = 7320;
    EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, 1, 1, &code), -1);

    // Unlinked so that the log holds only the two lines written below.
    unlink("/var/log/orvaupdate.log");
    p.build = 8000;
    ASSERT_EQ(UPDTCheckUpgradePath(&s, &p, 0, 0, &code), 0);
    SystemVersionInfo named = System(7, 1, 7400, "7.1");
    ASSERT_EQ(UPDTCheckUpgradePath(&named, &p, 0, 0, &code), 0);
    std::string log = ReadAll("/var/log/orvaupdate.log");
    EXPECT_NE(log.find("\tUpgrade from version 7.0.2.7321 to version 7.0.8000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tUpgrade from version 7.1.7400 to version 7.0.8000\n"), std::string::npos)
        << log;
}

// The host tools ask the gate without its effects: the same answer as UPDTCheckUpgradePath,
// the same user message, and no message file or update-log line.
TEST(UpgradePath, VerdictAnswersAsTheGateWithoutItsEffects) {
    struct Row {
        const char *what;
        int sys_major, sys_minor, sys_build, patch_major, patch_build, network, same_build;
    } const rows[] = {
        {"accepted", 7, 0, 7400, 7, 8000, 0, 0},
        {"major below 2", 1, 0, 100, 7, 9000, 0, 0},
        {"too old", 6, 2, 7320, 7, 9000, 0, 0},
        {"too old, installation environment", 6, 2, 7320, 7, 9000, 1, 1},
        {"same build", 7, 0, 7321, 7, 7321, 0, 0},
        {"same build allowed", 7, 0, 7321, 7, 7321, 0, 1},
        {"older build, installation environment", 7, 0, 7321, 7, 7320, 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const SystemVersionInfo s = System(r.sys_major, r.sys_minor, r.sys_build);
        const PatchVersionInfo p = Patch(r.patch_major, r.patch_build);
        unlink("/tmp/update.message");
        unlink("/var/log/orvaupdate.log");
        int verdict_code = 0;
        const char *first = nullptr;
        const int verdict =
            UPDTUpgradePathVerdict(&s, &p, r.network, r.same_build, &verdict_code, &first);
        EXPECT_NE(access("/tmp/update.message", F_OK), 0);
        EXPECT_NE(access("/var/log/orvaupdate.log", F_OK), 0);
        int gate_code = 0;
        EXPECT_EQ(UPDTCheckUpgradePath(&s, &p, r.network, r.same_build, &gate_code), verdict);
        EXPECT_EQ(gate_code, verdict_code);
        if (verdict_code == UPDT_ERR_TOO_OLD) {
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(ReadAll("/tmp/update.message"), std::string("extramsg=\"") + first + "\"\n");
        }
    }
}

// The installed system's two files read wherever they lie, as under a root.
TEST_F(VersionTest, SystemRecordFromItsTwoFiles) {
    // The same files read through a root and through their two paths must fill identical records;
    // root is only used in the message of an invalid record.
    WriteSystem(kSystem);
    SystemVersionInfo under_root{}, from_files{};
    int code = 0;
    ASSERT_EQ(UPDTGetSystemVersion((dir_ / "root").c_str(), &under_root, &code), 0);
    ASSERT_EQ(UPDTReadSystemVersion((dir_ / "root/etc.defaults/orvainfo.conf").c_str(),
                                    (dir_ / "root/etc.defaults/VERSION").c_str(), "beside",
                                    &from_files, &code),
              0);
    EXPECT_EQ(memcmp(&under_root, &from_files, sizeof under_root), 0);
    // A missing info file fails at its first key, unique, before the version file is read.
    EXPECT_EQ(UPDTReadSystemVersion((dir_ / "nothing").c_str(),
                                    (dir_ / "root/etc.defaults/VERSION").c_str(), "beside",
                                    &from_files, &code),
              -1);
    EXPECT_EQ(code, UPDT_ERR_SYSTEM_UNIQUE);
}

// Identical uniques match; changing only the last character breaks the match and returns 0.
TEST(ModelMatch, ComparesTheFirst128Characters) {
    SystemVersionInfo s{};
    PatchVersionInfo p{};
    snprintf(s.unique, sizeof s.unique, "kor_x86_nx4");
    snprintf(p.unique, sizeof p.unique, "kor_x86_nx4");
    EXPECT_EQ(UPDTModelMatch(&s, &p), 1);
    snprintf(p.unique, sizeof p.unique, "kor_x86_nx8");
    EXPECT_EQ(UPDTModelMatch(&s, &p), 0);
}

}  // namespace
