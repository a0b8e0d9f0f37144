// The space checks that take their paths as arguments, on temporary directories. The checks
// bound to the appliance's devices and fixed paths run in the sandbox
// (tests/e2e/space_check_test.cc).
#include "updater/space.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "updater/space_internal.h"

namespace {

// A unique directory under /tmp that is removed with everything in it when the object goes;
// construction throws if mkdtemp fails.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/space_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { (void)system(("rm -rf '" + path_ + "'").c_str()); }
    // Each file holds its own name, so none is empty.
    void File(const std::string &name) const { std::ofstream(path_ + "/" + name) << name; }
    void Dir(const std::string &name) const { mkdir((path_ + "/" + name).c_str(), 0755); }
    void Link(const std::string &target, const std::string &name) const {
        // A failed ASSERT returns only from this helper, so the calling test keeps running.
        ASSERT_EQ(symlink(target.c_str(), (path_ + "/" + name).c_str()), 0);
    }
    // The names of the directory in the order the listing gives them.
    std::vector<std::string> ListingOrder() const {
        // The order is whatever readdir gives, "." and ".." included, so tests take the expected
        // order from here rather than fixing one.
        std::vector<std::string> names;
        DIR *d = opendir(path_.c_str());
        while (const dirent *e = readdir(d)) names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// 32 rows of UPDT_PATH_ROW_SIZE bytes, so sizeof rows is 8192.
constexpr int kRows = 32;

TEST(SfdiskLine, ReadsStartSizeAndHexType) {
    struct Case {
        const char *line;
        int rc;
        int64_t start, size, id;
    } cases[] = {
        {"2048 4980480 fd\n", 0, 2048, 4980480, 0xfd},
        {"  \t256\t530082 83 extra fields\n", 0, 256, 530082, 0x83},
        {"1 2 ABC", 0, 1, 2, 0xabc},
        {"2048 4980480\n", -1, 0, 0, 0},
        {"\n", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
        {"abc def 83\n", -1, 0, 0, 0},
        {"-5 100 83\n", -1, 0, 0, 0},
        {"12x 100 83\n", -1, 0, 0, 0},
        {"1 2 8g\n", -1, 0, 0, 0},
        {"99999999999999999999 1 83\n", -1, 0, 0, 0},
        {"9223372036854775807 1 7fffffffffffffff\n", 0, INT64_MAX, 1, INT64_MAX},
        {"1 2 8000000000000000\n", -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // -9 marks "not written": the failing cases check that start keeps it.
        int64_t start = -9, size = -9, id = -9;
        ASSERT_EQ(space_sfdisk_line_parse(c.line, &start, &size, &id), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(start, -9);
            continue;
        }
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(id, c.id);
    }
}

// These are refused before the partition tool runs, so no disk is needed.
TEST(RCPartitionConfigs, RefusesBadArguments) {
    int64_t start = 0, id = 0;
    EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(-1, "/dev/sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
}

TEST(UPDTGetPatchFileNames, ListsFilesAndTheFirmwareToolInDirectoryOrder) {
    TempDir dir;
    for (const char *name : {"hda1.tgz", "checksum.orva", "VERSION", "rd.gz", "indexdb.txz",
                             "orvahdpack_img.txz", "Orvatech.sig", "RedBoot.msys"}) {
        dir.File(name);
    }
    dir.Dir("sas_fw_upgrade_tool");
    dir.Dir("other_dir");
    // A link is neither DT_REG nor DT_DIR, so it is left out even though it names a regular file.
    dir.Link("VERSION", "link_to_version");

    // checksum.orva is left out along with the names of kNotBackedUp, and sas_fw_upgrade_tool is
    // the one directory taken, while other_dir is not.
    const std::set<std::string> wanted = {"VERSION", "rd.gz", "sas_fw_upgrade_tool"};
    std::vector<std::string> expected;
    for (const std::string &name : dir.ListingOrder()) {
        if (wanted.count(name) != 0) expected.push_back(name);
    }
    char rows[kRows][UPDT_PATH_ROW_SIZE];
    int count = -1;
    ASSERT_EQ(UPDTGetPatchFileNames(dir.path().c_str(), rows, sizeof rows, &count), 0);
    // Only the three wanted names are expected: "." and ".." are directories other than the
    // firmware tool.
    ASSERT_EQ(count, 3);
    std::vector<std::string> got(rows, rows + count);
    EXPECT_EQ(got, expected);
}

// Each name takes a whole 256-byte row. 32 files fit 8192 exactly. At 33 the last file fails with
// 32 rows written. At 255 no row fits, so the first file fails with count 0. At 511 one row fits,
// and the second file fails.
TEST(UPDTGetPatchFileNames, FailsPastTheCapacity) {
    struct Case {
        int files, capacity, rc, count;
    } cases[] = {
        {32, 8192, 0, 32}, {33, 8192, -7, 32}, {2, 256, -7, 1},
        {1, 256, 0, 1},    {0, 256, 0, 0},     {1, 255, -7, 0},  // no whole row
        {2, 511, -7, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, capacity " << c.capacity);
        TempDir dir;
        for (int i = 0; i < c.files; ++i) dir.File("file" + std::to_string(i));
        // One row more than the largest capacity tested, so the buffer is never smaller than the
        // capacity passed.
        char rows[kRows + 1][UPDT_PATH_ROW_SIZE];
        int count = -1;
        EXPECT_EQ(UPDTGetPatchFileNames(dir.path().c_str(), rows, c.capacity, &count), c.rc);
        EXPECT_EQ(count, c.count);
    }
}

TEST(UPDTGetPatchFileNames, RefusesNullArgumentsAndAMissingDirectory) {
    char rows[kRows][UPDT_PATH_ROW_SIZE];
    int count = -1;
    EXPECT_EQ(UPDTGetPatchFileNames(nullptr, rows, sizeof rows, &count), -1);
    EXPECT_EQ(UPDTGetPatchFileNames("/tmp", nullptr, sizeof rows, &count), -1);
    EXPECT_EQ(UPDTGetPatchFileNames("/tmp", rows, 0, &count), -1);
    EXPECT_EQ(UPDTGetPatchFileNames("/tmp", rows, sizeof rows, nullptr), -1);
    // The argument checks return before *count is set, so it still holds -1.
    EXPECT_EQ(count, -1);
    EXPECT_EQ(UPDTGetPatchFileNames("/nonexistent/patch", rows, sizeof rows, &count), -5);
}

// Every case returns before statfs (zero sizes, 10 + -20 = -10, or a null patch), so no volume is
// needed.
TEST(UPDTShouldDecompress, MovesWhenTheSizesAreNotPositive) {
    PatchVersionInfo patch = {};
    EXPECT_EQ(UPDTShouldDecompress(&patch), 0);
    patch.extract_size_kb = 10;
    patch.package_extract_size_kb = -20;
    EXPECT_EQ(UPDTShouldDecompress(&patch), 0);
    EXPECT_EQ(UPDTShouldDecompress(nullptr), 0);
}

// INT64_MAX / 2 doubled is INT64_MAX - 1, and one more overflows and is held at INT64_MAX.
// INT64_MIN / 2 doubled is exactly INT64_MIN, and one less overflows and is held there, since the
// summand is negative.
TEST(UPDTDataVolumeNeedKb, TwiceThePackageSizeHeldAtTheLimits) {
    struct Case {
        int64_t package_kb;
        int64_t need_kb;
    } cases[] = {
        {0, 0},
        {1048576, 2097152},
        {INT64_MAX / 2, INT64_MAX - 1},
        {INT64_MAX / 2 + 1, INT64_MAX},
        {INT64_MAX, INT64_MAX},
        {-20, -40},
        {INT64_MIN / 2, INT64_MIN},
        {INT64_MIN / 2 - 1, INT64_MIN},
        {INT64_MIN, INT64_MIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.package_kb);
        PatchVersionInfo patch = {};
        patch.package_extract_size_kb = c.package_kb;
        EXPECT_EQ(UPDTDataVolumeNeedKb(&patch), c.need_kb);
    }
}

}  // namespace
