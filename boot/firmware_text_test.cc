// Numbers in the version texts of the boot loader and the BIOS.
#include "boot/firmware_text.h"

#include <gtest/gtest.h>

namespace {

// Each row goes through strtol with base 10: "007" reads 7, not octal; "1e2" stops at the 'e' and
// gives 1; the twenty-digit text overflows to LONG_MAX, which lies above 99 and gives 0.
TEST(FirmwareText, GrubGenerationOutside1To99IsZero) {
    struct Row {
        const char *text;
        int generation;
    } rows[] = {
        {"1", 1},
        {"99", 99},
        {"3\n", 3},
        {" 7", 7},
        {"+5", 5},
        {"12abc", 12},
        {"0", 0},
        {"100", 0},
        {"-3", 0},
        {"", 0},
        {"abc", 0},
        {"007", 7},
        {"99999999999999999999", 0},
        {"1e2", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(firmware_text::GrubGenerationParse(row.text), row.generation);
    }
}

// The first three characters are skipped whatever they hold: "V1.17" leaves "17", and "123456"
// leaves 456, which is above 100 and refused. A line under three characters reads as empty text,
// so version 0 and true.
TEST(FirmwareText, BiosVersionSkipsTheSeriesAndChecksTheRange) {
    struct Row {
        const char *line;
        bool ok;
        int version;
    } rows[] = {
        {"BIO15\n", true, 15},
        {"BIO16", true, 16},
        {"BIO0", true, 0},
        {"BIO100", true, 100},
        {"BIO101", false, -7},
        {"BIO-1", false, -7},
        {"BIO", true, 0},
        {"BI", true, 0},
        {"", true, 0},
        {"V1.17", true, 17},
        {"XYZabc", true, 0},
        {"123456", false, -7},
        {"ABC99999999999999999", false, -7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        // Starting at -7 shows that a refused line leaves the caller's value as it was.
        int version = -7;
        EXPECT_EQ(firmware_text::BiosVersionParse(row.line, &version), row.ok);
        EXPECT_EQ(version, row.version);
    }
}

}  // namespace
