/*
 * Tests the text helpers against fixed cases: trimming in place and into a second buffer,
 * splitting into an SzList, key=value splitting, and ICU-based case-insensitive comparison and
 * upper-casing. Each failure case first clears the error state with OLIBCErrSet(0, nullptr, 0), so
 * the code read back by OLIBCErrGet comes from the call under test. Items copies a list's strings
 * so that a whole list compares in one EXPECT_EQ.
 */
#include "lib/core/text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/core/error.h"

namespace {

std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i]);
    return out;
}

// Each case runs twice: into a separate buffer, then in place with a null destination on the same
// source. "\"\"x\"\"" loses one pair of quotes and gives "\"x\"" (length 3). A lone quote or an
// unmatched trailing quote is kept. Vertical tab is not white space here, so "\va\v" is unchanged.
TEST(StrTrimSpace, RemovesWhiteSpaceAndOnePairOfQuotes) {
    struct Case {
        const char *in;
        const char *out;
        int len;
    } const cases[] = {
        {" \"ab\"\t", "ab", 2},
        {"\"", "\"", 1},
        {"   ", "", 0},
        {"", "", 0},
        {"\"\"", "", 0},
        {"\"\"x\"\"", "\"x\"", 3},
        {"\r\n value \n", "value", 5},
        {"\va\v", "\va\v", 3},
        {"a\"", "a\"", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string src(c.in);
        char dst[32];
        // The 'x' fill shows up if the terminator is not written.
        memset(dst, 'x', sizeof dst);
        EXPECT_EQ(OLIBCStrTrimSpace(src.data(), dst), c.len);
        EXPECT_STREQ(dst, c.out);
        EXPECT_EQ(OLIBCStrTrimSpace(src.data(), nullptr), c.len);
        EXPECT_STREQ(src.c_str(), c.out);
    }
}

TEST(StrTrimSpace, RejectsNullSourceAndADestinationInsideTheSource) {
    char text[] = "  abc  ";
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCStrTrimSpace(nullptr, text), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCErrSet(0, nullptr, 0);
    // Destinations one byte into the text and at its terminator are both refused, and the text is
    // left intact. A destination equal to the source trims in place.
    EXPECT_EQ(OLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCStrTrimSpace(text, text + 7), -1);
    EXPECT_STREQ(text, "  abc  ");
    EXPECT_EQ(OLIBCStrTrimSpace(text, text), 3);
    EXPECT_STREQ(text, "abc");
}

TEST(StrTrim, UsesTheGivenSetAndKeepsQuotes) {
    char a[] = " \"ab\" ";
    char out[16];
    // A null set means the default white space, and the quotes stay, giving 4 bytes. Trimming
    // every character gives 0 and an empty string.
    EXPECT_EQ(OLIBCStrTrim(a, out, nullptr), 4);
    EXPECT_STREQ(out, "\"ab\"");
    char b[] = "xxaxx";
    EXPECT_EQ(OLIBCStrTrim(b, nullptr, "x"), 1);
    EXPECT_STREQ(b, "a");
    char c[] = "xxxx";
    EXPECT_EQ(OLIBCStrTrim(c, out, "x"), 0);
    EXPECT_STREQ(out, "");
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCStrTrim(nullptr, out, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

TEST(StrSepNonEmpty, SkipsEmptyTokens) {
    // After "a" and "b" the cursor is exhausted, and further calls keep returning null. A null
    // cursor and a cursor pointing at null both return null.
    char text[] = "==a==b=";
    char *cursor = text;
    EXPECT_STREQ(OLIBCStrSepNonEmpty(&cursor, "="), "a");
    EXPECT_STREQ(OLIBCStrSepNonEmpty(&cursor, "="), "b");
    EXPECT_EQ(OLIBCStrSepNonEmpty(&cursor, "="), nullptr);
    EXPECT_EQ(OLIBCStrSepNonEmpty(&cursor, "="), nullptr);
    EXPECT_EQ(OLIBCStrSepNonEmpty(nullptr, "="), nullptr);
    char *null_cursor = nullptr;
    EXPECT_EQ(OLIBCStrSepNonEmpty(&null_cursor, "="), nullptr);
}

// One list is reused, with Reset between cases. StrSep keeps empty tokens even at both ends, so
// ",a," gives three items.
TEST(StrTok, AppendsNonEmptyTokensAndStrSepAllTokens) {
    SzList *list = OLIBCSzListAlloc(0);
    EXPECT_EQ(OLIBCStrTok("a,,b", ",", &list), 2);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
    OLIBCSzListReset(list);
    EXPECT_EQ(OLIBCStrSep("a,,b", ",", &list), 3);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "", "b"}));
    OLIBCSzListReset(list);
    EXPECT_EQ(OLIBCStrSep(",a,", ",", &list), 3);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"", "a", ""}));
    OLIBCSzListReset(list);
    EXPECT_EQ(OLIBCStrTok("7.1.2", ".", &list), 3);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"7", "1", "2"}));
    OLIBCErrSet(0, nullptr, 0);
    // A null delimiter set sets OERR_PARAM. A null *list also fails, but its error code is not
    // checked.
    EXPECT_EQ(OLIBCStrTok("a", nullptr, &list), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    SzList *null_list = nullptr;
    EXPECT_EQ(OLIBCStrSep("a", ",", &null_list), -1);
    OLIBCSzListFree(list);
}

TEST(StrSepPair, SplitsAtTheFirstEqualsAndTrims) {
    SzList *list = OLIBCSzListAlloc(0);
    // The line splits at the first "=", so the inner "=" stays in the value. The value is trimmed
    // and its quotes are removed, giving "a=b".
    EXPECT_EQ(OLIBCStrSepPair(" key = \"a=b\" \n", &list), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"key", "a=b"}));
    OLIBCSzListReset(list);
    // A missing "=", an empty key and a key of only white space all fail with OERR_PARAM, and
    // nothing is appended. An empty value is accepted.
    for (const char *bad : {"no equals", "=value", "  =value"}) {
        SCOPED_TRACE(bad);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCStrSepPair(bad, &list), -1);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
        EXPECT_EQ(list->count, 0);
    }
    EXPECT_EQ(OLIBCStrSepPair("k=", &list), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"k", ""}));
    OLIBCSzListFree(list);
}

TEST(Utf8StrCaseCmp, IgnoresCase) {
    struct Case {
        const char *a;
        const char *b;
        int want;
    } const cases[] = {
        {"Hello", "hELLO", 0},
        {"stra\xc3\x9f"
         "e",
         "STRASSE", 0},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", 0},
        {"apple", "Banana", -1},
        {"b", "A", 1},
        {"", "", 0},
        {"", "a", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(OLIBCUtf8StrCaseCmp(c.a, c.b), c.want);
    }
}

TEST(Utf8StrCaseCmp, FailsOnNullAndInvalidUtf8) {
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCUtf8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCErrSet(0, nullptr, 0);
    // An invalid UTF-8 byte is a conversion failure, not a parameter error.
    EXPECT_EQ(OLIBCUtf8StrCaseCmp("a\xff", "a"), -2);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_CONVERT));
}

// The second call must return the same collator, not open a new one.
TEST(UnicodeOpenCollator, OpensOnce) {
    UCollator *first = OLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OLIBCUnicodeOpenCollator(), first);
}

TEST(Utf8StrUpper, WritesOnlyWhatFits) {
    char out[8];
    EXPECT_EQ(OLIBCUtf8StrUpper("abc", out, sizeof out), 3);
    EXPECT_STREQ(out, "ABC");
    // The lowercase sharp s expands to two letters, so the result is 7 bytes from 6 input bytes.
    EXPECT_EQ(OLIBCUtf8StrUpper("stra\xc3\x9f"
                                "e",
                                out, sizeof out),
              7);
    EXPECT_STREQ(out, "STRASSE");
    // The result needs 8 bytes with its terminator: the destination gets the empty string.
    memset(out, 'x', sizeof out);
    // Returns the full length even when it does not fit, so a caller can size a buffer. A null
    // destination with size 0 only measures.
    EXPECT_EQ(OLIBCUtf8StrUpper("abcdefgh", out, sizeof out), 8);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(OLIBCUtf8StrUpper("abc", nullptr, 0), 3);
    memset(out, 'x', sizeof out);
    EXPECT_EQ(OLIBCUtf8StrUpper("", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    struct Bad {
        const char *src;
        char *dst;
        int size;
        uint32_t code;
    } const bad[] = {
        {nullptr, out, 8, OERR_PARAM},
        {"a", out, -1, OERR_PARAM},
        {"a", nullptr, 8, OERR_PARAM},
        {"\xc3", out, 8, OERR_CONVERT},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.size);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCUtf8StrUpper(b.src, b.dst, b.size), -1);
        EXPECT_EQ(OLIBCErrGet(), b.code);
    }
}

TEST(Utf16StrUpper, GrowsTheBufferWhenTheResultDoesNotFit) {
    const char16_t src[] = u"stra\u00dfe";
    // A 2-unit buffer is too small for the 7-unit result, so the function reallocs it. buf must
    // therefore come from malloc and is released with free.
    auto *buf = static_cast<char16_t *>(malloc(2 * sizeof(char16_t)));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(OLIBCUtf16StrUpper(src, &buf, 2), 7);
    EXPECT_EQ(std::u16string(buf), u"STRASSE");
    // Exactly filling the buffer leaves no room for the terminator: it grows too.
    EXPECT_EQ(OLIBCUtf16StrUpper(u"abcdefgh", &buf, 8), 8);
    EXPECT_EQ(std::u16string(buf), u"ABCDEFGH");
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCUtf16StrUpper(src, &buf, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(OLIBCUtf16StrUpper(nullptr, &buf, 4), -1);
    EXPECT_EQ(OLIBCUtf16StrUpper(src, nullptr, 4), -1);
    free(buf);
}

}  // namespace
