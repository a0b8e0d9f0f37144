// Argument checks of the identity readers. What they read lives at fixed paths; those cases
// run in the appliance sandbox (tests/e2e/bootlock_sysinfo_test.cc).
#include "lib/storage/sysinfo.h"

#include <gtest/gtest.h>

#include "lib/core/error.h"

namespace {

TEST(SerialNumber, BadArgumentsFail) {
    char buf[36] = "untouched";
    OLIBC_ERR_SET(OERR_NOMEM);
    EXPECT_EQ(dsinfo_get_serial_number(nullptr, 36, ORVA_SERIAL_MAIN), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBC_ERR_SET(OERR_NOMEM);
    EXPECT_EQ(dsinfo_get_serial_number(buf, 0, ORVA_SERIAL_MAIN), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(dsinfo_get_serial_number(buf, -5, ORVA_SERIAL_MAIN), -1);
    EXPECT_EQ(dsinfo_get_serial_number(buf, sizeof buf, 2), -1);
    EXPECT_EQ(dsinfo_get_serial_number(buf, sizeof buf, -1), -1);
    EXPECT_STREQ(buf, "untouched");
}

TEST(HwVersion, NullBufferFails) { EXPECT_EQ(hw_version_get(nullptr, 16), -1); }

TEST(DefaultsFlag, NullKeyIsNo) { EXPECT_EQ(conf_defaults_flag_get(nullptr), 0); }

}  // namespace
