// The texts of the user interface's strings file used as formats with one argument.
#include <gtest/gtest.h>
#include <stdio.h>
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

TEST(PrecheckTextFormat, SubstitutesTheOneArgumentForStringConversions) {
    const FormatCase cases[] = {
        // "%s" and "%1$s" stand for the one argument, any number of times; "%%" is a "%".
        {"Please install %s first.", "KOR 6.0-7321", 8192, "Please install KOR 6.0-7321 first."},
        {"%s", "VastStore", 512, "VastStore"},
        {"100%% sure: %s", "x", 512, "100% sure: x"},
        {"%%%s%%", "x", 512, "%x%"},
        {"%s is not supported", "VastStore, Other", 512, "VastStore, Other is not supported"},
        {"%1$s", "x", 512, "x"},
        {"Bitte zuerst %1$s (%1$s) installieren.", "KOR 5.0", 512,
         "Bitte zuerst KOR 5.0 (KOR 5.0) installieren."},
        {"%s and %s", "x", 512, "x and x"},
        {"%s or %1$s", "x", 512, "x or x"},
        {"%s", "100%% %s %1$s", 512, "100%% %s %1$s"},  // the argument is never a format
        // A text without a conversion is shown alone, as printf would.
        {"no conversion", "KOR 5.0", 512, "no conversion"},
        {"Please update first (100%% required)", "KOR 6.0-7321", 512,
         "Please update first (100% required)"},
        {"%%s", "x", 512, "%s"},
        {"%%1$s", "x", 512, "%1$s"},
        // Any other conversion, flag, width, argument number or a cut-off "%": the text as
        // it is, a space, the argument.
        {"%s%n", "x", 512, "%s%n x"},
        {"%d%s", "x", 512, "%d%s x"},
        {"%p %s", "x", 512, "%p %s x"},
        {"%5s", "x", 512, "%5s x"},
        {"%-s", "x", 512, "%-s x"},
        {"%ls", "x", 512, "%ls x"},
        {"%2$s", "x", 512, "%2$s x"},
        {"%1$d", "x", 512, "%1$d x"},
        {"%01$s", "x", 512, "%01$s x"},
        {"%1$5s", "x", 512, "%1$5s x"},
        {"%1$", "x", 512, "%1$ x"},
        {"%1", "x", 512, "%1 x"},
        {"%$s", "x", 512, "%$s x"},
        {"%s ends in %", "x", 512, "%s ends in % x"},
        {"%", "x", 512, "% x"},
        // An empty text (a key that could not be read) stays empty.
        {"", "KOR 6.0-7321", 8192, ""},
        // Results are cut to the buffer.
        {"abc %s", "defghij", 8, "abc def"},
        {"abc %s!", "d", 8, "abc d!"},
        {"ab%%cdefgh %s", "x", 6, "ab%cd"},
        {"%1$s%1$s%1$s", "abc", 8, "abcabca"},
        {"abcdefgh", "xyz", 4, "abc"},
        {"abcdef %d", "xyz", 10, "abcdef %d"},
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

TEST(PrecheckTextFormat, AgreesWithPrintfOnTheTextsItTakesAsFormats) {
    const char *const texts[] = {
        "%s", "a%%b %s c", "%1$s-%1$s", "no conversion", "100%% done", "%%1$s and %%s", "",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        char ours[64];
        char theirs[64];
        UPDTPrecheckTextFormat(ours, sizeof ours, text, "KOR 6.0");
        snprintf(theirs, sizeof theirs, text, "KOR 6.0");
        EXPECT_STREQ(ours, theirs);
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
