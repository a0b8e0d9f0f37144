// The texts of the user interface's strings file used as formats with one argument.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "updater/precheck_internal.h"

namespace {

struct FormatCase {
    const char *text;
    const char *arg;
    size_t size;
    const char *want;
};

std::string Row(const FormatCase &c) {
    return std::string("text=[") + c.text + "] arg=[" + c.arg + "] size=" + std::to_string(c.size);
}

TEST(PrecheckTextFormat, UsesOnlyTextsWithExactlyOneStringConversionAsFormats) {
    const FormatCase cases[] = {
        // Accepted formats: exactly one "%s", "%%" allowed anywhere.
        {"Please install %s first.", "KOR 6.0-7321", 8192, "Please install KOR 6.0-7321 first."},
        {"%s", "VastStore", 512, "VastStore"},
        {"100%% sure: %s", "x", 512, "100% sure: x"},
        {"%%%s%%", "x", 512, "%x%"},
        {"%s is not supported", "VastStore, Other", 512, "VastStore, Other is not supported"},
        // Anything else is shown as it is, followed by the argument.
        {"no conversion", "KOR 5.0", 512, "no conversion KOR 5.0"},
        {"%s and %s", "x", 512, "%s and %s x"},
        {"%s%n", "x", 512, "%s%n x"},
        {"%d%s", "x", 512, "%d%s x"},
        {"%p %s", "x", 512, "%p %s x"},
        {"%5s", "x", 512, "%5s x"},
        {"%-s", "x", 512, "%-s x"},
        {"%1$s", "x", 512, "%1$s x"},
        {"%ls", "x", 512, "%ls x"},
        {"%%s", "x", 512, "%%s x"},
        {"%s ends in %", "x", 512, "%s ends in % x"},
        {"%", "x", 512, "% x"},
        // An empty text (a key that could not be read) stays empty.
        {"", "KOR 6.0-7321", 8192, ""},
        // Results are cut to the buffer.
        {"abc %s", "defghij", 8, "abc def"},
        {"abc %s!", "d", 8, "abc d!"},
        {"ab%%cdefgh %s", "x", 6, "ab%cd"},
        {"abcdef", "xyz", 8, "abcdef "},
        {"abcdef", "xyz", 4, "abc"},
        {"%s", "xyz", 1, ""},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(Row(c));
        std::string out(c.size + 16, '#');
        UPDTPrecheckTextFormat(out.data(), c.size, c.text, c.arg);
        EXPECT_STREQ(out.c_str(), c.want);
        // Nothing beyond the buffer is touched.
        EXPECT_EQ(out.substr(c.size), std::string(16, '#'));
    }
}

TEST(PrecheckTextFormat, NullOrEmptyArgumentsAreHarmless) {
    char out[16] = "unchanged";
    UPDTPrecheckTextFormat(out, 0, "%s", "x");
    EXPECT_STREQ(out, "unchanged");
    UPDTPrecheckTextFormat(nullptr, 16, "%s", "x");
    UPDTPrecheckTextFormat(out, sizeof out, nullptr, "x");
    EXPECT_STREQ(out, "");
    UPDTPrecheckTextFormat(out, sizeof out, "[%s]", nullptr);
    EXPECT_STREQ(out, "[]");
}

}  // namespace
