/*
 * Checks the year extraction against a table of build dates, including one with no space and some
 * longer than the 16 characters it reads. It then checks the banner's layout by writing it into a
 * memory stream and measuring the result around the year taken from the same __DATE__.
 */
#include "updater/banner.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(BannerYear, TakesTheLastWordOfTheBuildDate) {
    struct Row {
        const char *date;
        int result;
        const char *year;
    } rows[] = {
        {"Dec 12 2026", 0, "2026"},
        {"Feb  1 2026", 0, "2026"},
        {"nospace", -1, nullptr},
        // Only the first 16 characters are looked at.
        {"Jan 1 20261234567890", 0, "2026123456"},
        {"Jan 1 2026123456789012", 0, "2026123456"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.date);
        // Prefilled so that a failing row can show the year buffer was left untouched.
        char year[16] = "unchanged";
        EXPECT_EQ(UPDTBannerYear(row.date, year), row.result);
        if (row.year != nullptr) {
            EXPECT_STREQ(year, row.year);
        } else {
            EXPECT_STREQ(year, "unchanged");
        }
    }
}

TEST(Banner, OneLineWithTheBuildYearBetweenTheTwoTexts) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    ASSERT_NE(out, nullptr);
    UPDTBannerWrite(out);
    fclose(out);
    std::string line(buf, size);
    free(buf);
    char year[16];
    ASSERT_EQ(UPDTBannerYear(__DATE__, year), 0);
    // 19 characters, the year, 36 characters, a newline.
    ASSERT_EQ(line.size(), 19 + std::string(year).size() + 36 + 1);
    // The year starts right after the 19-character first text.
    EXPECT_EQ(line.substr(19, std::string(year).size()), year);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
