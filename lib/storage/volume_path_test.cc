// The volume path grammar.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/storage/volume.h"
#include "lib/storage/volume_internal.h"

namespace {

// Prefixes are tried longest first, so "/volumeXa" fails on the X rule and never falls back to
// "/volume". "/volume1.snap_3" fails because "." is not a digit. "/volumeSATA/satashare" passes
// with number 0 because the SATA rule needs no digits. The twenty-digit number is clamped to
// INT_MAX.
TEST(VolumePathParse, ClassifiesPathsByPrefix) {
    struct Case {
        const char *path;
        int rc, number, kind;
    } cases[] = {
        {"/volume1/share/file", 1, 1, VOL_KIND_INTERNAL},
        {"/volume12", 1, 12, VOL_KIND_INTERNAL},
        {"/volumeabc", 0, 0, 0},
        {"/volume1a/x", 0, 0, 0},
        {"/volume1.snap_3/x", 0, 0, 0},
        {"/volumeX2/share", 1, 2, VOL_KIND_X},
        {"/volumeXa", 0, 0, 0},
        {"/volumeUSB3/usbshare", 1, 3, VOL_KIND_USB},
        {"/volumeSATA1/satashare", 1, 1, VOL_KIND_SATA},
        {"/volumeSATA/satashare", 1, 0, VOL_KIND_SATA},
        {"/volumeGluster4", 1, 4, VOL_KIND_GLUSTER},
        {"/mnt/volume1", 0, 0, 0},
        {"/volume99999999999999999999", 1, 2147483647, VOL_KIND_INTERNAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The -5 sentinels are checked only for paths expected to parse.
        VOL_PATH out = {-5, -5};
        ASSERT_EQ(volume_path_parse(c.path, &out), c.rc);
        if (c.rc != 1) continue;
        EXPECT_EQ(out.number, c.number);
        EXPECT_EQ(out.kind, c.kind);
    }
    VOL_PATH out;
    EXPECT_EQ(volume_path_parse(nullptr, &out), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(volume_path_parse("/volume1", nullptr), -1);
}

// sscanf counts assignments, so "/volume1" with no trailing slash still matches the "/volume%d/"
// pattern with a count of 1. "/volumeSATA/satashare4-5/x" fails "/volumeSATA%d" on the slash and
// reaches the rules that need no volume number. "/volumeUSB2/photos" fails because its share name
// does not start with "usbshare".
TEST(VolumePathRootParse, FindsTheRootOfEachPattern) {
    struct Case {
        const char *path;
        int rc;
        const char *root;
        int kind;
    } cases[] = {
        {"/volume1.snap_3/x", 0, "/volume1.snap_3", VOL_KIND_INTERNAL},
        {"/volume1/share/file", 0, "/volume1", VOL_KIND_INTERNAL},
        {"/volume1", 0, "/volume1", VOL_KIND_INTERNAL},
        {"/volumeGluster2/brick", 0, "/volumeGluster2", VOL_KIND_GLUSTER},
        {"/volumeX3/a", 0, "/volumeX3", VOL_KIND_X},
        {"/volumeUSB2/usbshare1-3/x", 0, "/volumeUSB2/usbshare1-3", VOL_KIND_USB},
        {"/volumeUSB2/usbshare/x", 0, "/volumeUSB2/usbshare", VOL_KIND_USB},
        {"/volumeUSB2/usbsharefoo", 0, "/volumeUSB2/usbsharefoo", VOL_KIND_USB},
        {"/volumeUSB2/photos/x", -1, "", 0},
        {"/volumeSATA1/satashare2-1/x", 0, "/volumeSATA1/satashare2-1", VOL_KIND_SATA},
        {"/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", VOL_KIND_SATA},
        {"/volumeSATA1/other/x", -1, "", 0},
        {"/volumeSATA/satashare4-5/x", 0, "/volumeSATA/satashare4-5", VOL_KIND_SATA},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOL_KIND_SATA},
        {"/volumeabc/x", -1, "", 0},
        {"/tmp/x", -1, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Zeroed so that EXPECT_STREQ reads a terminated string.
        VOL_ROOT out = {};
        ASSERT_EQ(volume_path_root_parse(c.path, &out), c.rc);
        if (c.rc != 0) continue;
        EXPECT_STREQ(out.szRoot, c.root);
        EXPECT_EQ(out.kind, c.kind);
    }
    VOL_ROOT out;
    EXPECT_EQ(volume_path_root_parse(nullptr, &out), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

// The path itself parses as a USB share. The 220-character root is refused instead of being cut to
// 128 bytes.
TEST(VolumePathRootParse, RefusesARootThatDoesNotFit) {
    const std::string path = "/volumeUSB1/usbshare" + std::string(200, 'x') + "/file";
    VOL_ROOT out = {};
    EXPECT_EQ(volume_path_root_parse(path.c_str(), &out), -1);
}

// Rows of external locations need no attribute, so the records can be built for paths where
// nothing is mounted.
}  // namespace
