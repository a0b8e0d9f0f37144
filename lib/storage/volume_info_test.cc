// Volume records built from rows of external locations, which need no fixed paths. The
// internal volumes, bound to the appliance's fixed paths, run in the sandbox
// (tests/e2e/space_volume_test.cc).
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

// The table is read with no filter, so all three rows are kept; the table reader gives them last
// line first and the build reverses them again.
TEST(VolumeInfoListBuild, ReversesRowsAppendsAtTheTailAndStopsAfterTheFirst) {
    TempDir dir;
    const std::string table =
        dir.Write("volumetab",
                  "/dev/a /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
                  "/dev/b /volumeUSB2/usbshare crashed none loc-usb cnr-cross\n"
                  "/dev/c /volumeSATA1/satashare normal none loc-esata other\n");
    VOL_TAB *rows = nullptr;
    ASSERT_EQ(volume_table_enum_file(table.c_str(), &rows, nullptr), 0);

    VOL_INFO *list = nullptr;
    ASSERT_EQ(volume_info_list_build(&list, rows, 0, 0), 0);
    std::vector<std::string> paths;
    for (VOL_INFO *v = list; v != nullptr; v = v->next) {
        paths.push_back(v->szMountPath);
        // The test expects nothing mounted at these paths, so each record shows the unmounted
        // values.
        EXPECT_EQ(v->mounted, 0);
        EXPECT_EQ(v->fs_type, -1);
        EXPECT_EQ(v->writable, 0);
    }
    // Rows come last line first; the records reverse them again.
    EXPECT_EQ(paths, (std::vector<std::string>{"/volumeUSB1/usbshare", "/volumeUSB2/usbshare",
                                               "/volumeSATA1/satashare"}));
    // The first record comes from the /dev/a row; "/volumeUSB1" gives kind USB and number 1.
    EXPECT_EQ(list->kind, VOL_KIND_USB);
    EXPECT_EQ(list->number, 1);
    EXPECT_STREQ(list->szDevPath, "/dev/a");
    EXPECT_EQ(list->container, static_cast<uint32_t>(VOL_CNR_CROSS));

    // With first_only, only the head row is built, and the rows list is headed by the SATA line.
    // That record is appended after the three existing ones, giving 4 with the SATA path last.
    ASSERT_EQ(volume_info_list_build(&list, rows, 1, 0), 0);
    int n = 0;
    VOL_INFO *last = list;
    for (VOL_INFO *v = list; v != nullptr; v = v->next, ++n) last = v;
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(last->szMountPath, "/volumeSATA1/satashare");
    volume_info_list_free(list);
    volume_table_free(rows);
}

// Rows run good then bad. The good record is built first, then "/mnt/usb" fails to parse, so the
// call returns -1 and list stays null.
TEST(VolumeInfoListBuild, UnparsableMountPointFailsTheWholeList) {
    VOL_TAB bad = {};
    snprintf(bad.szMountPath, sizeof bad.szMountPath, "/mnt/usb");
    bad.location = VOL_LOC_USB;
    VOL_TAB good = {};
    snprintf(good.szMountPath, sizeof good.szMountPath, "/volumeUSB1/usbshare");
    good.location = VOL_LOC_USB;
    good.next = &bad;
    VOL_INFO *list = nullptr;
    EXPECT_EQ(volume_info_list_build(&list, &good, 0, 0), -1);
    EXPECT_EQ(list, nullptr);
    // A null head fails before any row is read and sets OERR_PARAM.
    EXPECT_EQ(volume_info_list_build(nullptr, &good, 0, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Freeing a null list does nothing.
    volume_info_list_free(nullptr);
}

}  // namespace
