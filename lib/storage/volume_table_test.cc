// The volume table parser and enumeration, on tables in temporary directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/storage/volume.h"
#include "lib/storage/volume_internal.h"
#include "lib/storage/volume_test_util.h"

namespace {

using volume_test::TempDir;

// Collects the mount paths by following next until nullptr, so the vector keeps the list's own
// order and an empty list gives an empty vector.
std::vector<std::string> Mounts(const VOL_TAB *rows) {
    std::vector<std::string> out;
    for (; rows != nullptr; rows = rows->next) out.push_back(rows->szMountPath);
    return out;
}

// Each case gives the four codes a row parses into. The cases show that runs of spaces or tabs
// separate columns, leading whitespace is allowed and the trailing newline is optional. Words are
// matched case-sensitively: "Crashed" and "Building" get code 1, like "normal" and "none", and an
// unrecognised container word such as "weird" gives 8.
TEST(VolumeTableRow, ParsesColumnsIntoCodes) {
    struct Case {
        const char *line;
        int rc;
        uint32_t status, task, location, container;
    } cases[] = {
        {"/dev/vg1/lv /volume1 normal none loc-internal cnr-internal\n", 0, 1, 1, 1, 2},
        {"/dev/md3\t/volume2  crashed building loc-eunit cnr-eunit", 0, 2, 2, 2, 4},
        {"/dev/sdq1 /volumeUSB1/usbshare ok - loc-usb cnr-cross\n", 0, 1, 1, 4, 1},
        {"/dev/sdr1 /volumeSATA1/satashare ok - loc-esata weird\n", 0, 1, 1, 8, 8},
        {"  /dev/x /volume3 Crashed Building loc-internal cnr-internal", 0, 1, 1, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        VOL_TAB row;
        ASSERT_EQ(volume_table_row_parse(c.line, &row), c.rc);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.task, c.task);
        EXPECT_EQ(row.location, c.location);
        EXPECT_EQ(row.container, c.container);
        // A single parsed row is not linked to any other row.
        EXPECT_EQ(row.next, nullptr);
    }
}

// Five or seven columns and empty lines must fail, with no error code checked. An unknown location
// word must also set OERR_VOLTAB_ROW, and the uppercase spelling of a known word counts as
// unknown.
TEST(VolumeTableRow, RefusesWrongColumnCountsAndUnknownLocations) {
    struct Case {
        const char *line;
        uint32_t err;  // 0: not checked
    } cases[] = {
        {"/dev/md2 /volume1 normal none loc-internal\n", 0},
        {"/dev/md2 /volume1 normal none loc-internal cnr-internal extra\n", 0},
        {"\n", 0},
        {"", 0},
        {"/dev/md2 /volume1 normal none loc-moon cnr-internal\n", OERR_VOLTAB_ROW},
        {"/dev/md2 /volume1 normal none LOC-INTERNAL cnr-internal\n", OERR_VOLTAB_ROW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        VOL_TAB row;
        EXPECT_EQ(volume_table_row_parse(c.line, &row), -1);
        if (c.err != 0) {
            EXPECT_EQ(OLIBCErrGet(), c.err);
        }
    }
}

// Over-long paths are not refused: 300-character device and mount paths still parse, each cut to
// its first 127 characters.
TEST(VolumeTableRow, CutsOverLongPathsTo127Characters) {
    const std::string dev(300, 'd'), mount = "/volume1/" + std::string(300, 'm');
    const std::string line = dev + " " + mount + " normal none loc-internal cnr-internal\n";
    VOL_TAB row;
    ASSERT_EQ(volume_table_row_parse(line.c_str(), &row), 0);
    EXPECT_EQ(std::string(row.szDevPath), dev.substr(0, 127));
    EXPECT_EQ(std::string(row.szMountPath), mount.substr(0, 127));
}

TEST(VolumeTableEnum, MissingTableGivesEmptyListAndSuccess) {
    TempDir dir;
    // The non-null sentinel proves that the call writes nullptr instead of leaving the pointer as
    // it was; the nullptr filter keeps every valid row.
    VOL_TAB *rows = reinterpret_cast<VOL_TAB *>(0x1);
    ASSERT_EQ(volume_table_enum_file((dir.path() + "/volumetab").c_str(), &rows, nullptr), 0);
    EXPECT_EQ(rows, nullptr);
}

TEST(VolumeTableEnum, NullOutputIsRefused) {
    // Both arguments are null; the call must fail and set OERR_PARAM.
    EXPECT_EQ(volume_table_enum(nullptr, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

// Lines b, c and d are refused for their column counts or unknown location without failing the
// enumeration, and the last line is read although it has no newline.
TEST(VolumeTableEnum, KeptRowsRunFromLastLineToFirstAndBadRowsAreSkipped) {
    TempDir dir;
    const std::string table =
        dir.Write("volumetab",
                  "/dev/a /volume2 normal none loc-internal cnr-internal\n"
                  "/dev/b /volume1 normal none loc-internal\n"                 // five columns
                  "/dev/c /volume5 normal none loc-internal cnr-internal x\n"  // seven columns
                  "/dev/d /volume6 normal none loc-nowhere cnr-internal\n"
                  "/dev/e /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
                  "/dev/f /volume1 normal none loc-internal cnr-internal");
    VOL_TAB *rows = nullptr;
    ASSERT_EQ(volume_table_enum_file(table.c_str(), &rows, nullptr), 0);
    // The valid rows a, e and f come back reversed, so the list head is the table's last valid
    // row.
    EXPECT_EQ(Mounts(rows),
              (std::vector<std::string>{"/volume1", "/volumeUSB1/usbshare", "/volume2"}));
    volume_table_free(rows);
}

// Answers are handed out one per row, in table order; next indexes the answer still to be given.
struct Script {
    std::vector<int> answers;
    size_t next = 0;
};

int Scripted(const VOL_TAB *, void *data) {
    auto *s = static_cast<Script *>(data);
    // Once the scripted answers run out, every further row is kept.
    return s->next < s->answers.size() ? s->answers[s->next++] : VOL_TAB_KEEP;
}

TEST(VolumeTableEnum, FilterAnswersKeepSkipStopAndAbort) {
    TempDir dir;
    const std::string table = dir.Write("volumetab",
                                        "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                                        "/dev/b /volume2 normal none loc-internal cnr-internal\n"
                                        "/dev/c /volume3 normal none loc-internal cnr-internal\n"
                                        "/dev/d /volume4 normal none loc-internal cnr-internal\n");
    struct Case {
        std::vector<int> answers;
        int rc;
        std::vector<std::string> kept;
    } cases[] = {
        {{0, 0, 0, 0}, 0, {"/volume4", "/volume3", "/volume2", "/volume1"}},
        {{1, 0, 1, 0}, 0, {"/volume4", "/volume2"}},
        {{0, 2}, 0, {"/volume2", "/volume1"}},
        {{1, 1, 1, 1}, 0, {}},
        {{0, 7, 0, 0}, 0, {"/volume4", "/volume3", "/volume1"}},  // unknown answer skips
        {{0, 0, 3}, -1, {}},
    };
    // From the cases: answer 0 keeps a row, 1 skips it, 2 keeps it and ends the walk, 3 fails the
    // whole call, and any other value skips the row.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        Script script{c.answers};
        VOL_TAB_FILTER filter = {Scripted, &script};
        // The sentinel shows that a failed call leaves the output as it was and that a successful
        // call overwrites it.
        VOL_TAB *rows = reinterpret_cast<VOL_TAB *>(0x1);
        ASSERT_EQ(volume_table_enum_file(table.c_str(), &rows, &filter), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(rows, reinterpret_cast<VOL_TAB *>(0x1));  // left alone
            continue;
        }
        EXPECT_EQ(Mounts(rows), c.kept);
        volume_table_free(rows);
    }
}

// Mask bits match the location codes (internal 1, eunit 2, usb 4, esata 8). Mask 3 keeps the
// internal and eunit rows, 12 keeps the usb and esata rows, and 0 keeps none.
TEST(VolumeTableEnum, LocationFilterKeepsOnlyRowsOfTheMask) {
    TempDir dir;
    const std::string table =
        dir.Write("volumetab",
                  "/dev/a /volume1 normal none loc-internal cnr-internal\n"
                  "/dev/b /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
                  "/dev/c /volume2 normal none loc-eunit cnr-eunit\n"
                  "/dev/d /volumeSATA1/satashare normal none loc-esata cnr-cross\n");
    struct Case {
        uint32_t mask;
        std::vector<std::string> kept;
    } cases[] = {
        {3, {"/volume2", "/volume1"}},
        {4, {"/volumeUSB1/usbshare"}},
        {12, {"/volumeSATA1/satashare", "/volumeUSB1/usbshare"}},
        {0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        uint32_t mask = c.mask;
        // The filter's data is a pointer to the mask, which is read for every row.
        VOL_TAB_FILTER filter = {volume_table_location_filter, &mask};
        VOL_TAB *rows = nullptr;
        ASSERT_EQ(volume_table_enum_file(table.c_str(), &rows, &filter), 0);
        EXPECT_EQ(Mounts(rows), c.kept);
        volume_table_free(rows);
    }
    // With no row and no mask the filter aborts; with a row but no mask it skips the row.
    EXPECT_EQ(volume_table_location_filter(nullptr, nullptr), VOL_TAB_ABORT);
    VOL_TAB row = {};
    row.location = VOL_LOC_INTERNAL;
    EXPECT_EQ(volume_table_location_filter(&row, nullptr), VOL_TAB_SKIP);
}

}  // namespace
