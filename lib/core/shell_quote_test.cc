/*
 * Checks the quoted words both literally and by handing them to a real shell, which catches a word
 * that looks right but that the shell would split or expand. One case table drives both the string
 * form and the buffer form. Further tests cover cutting at a NUL byte, a buffer that is too small,
 * and null arguments.
 */
#include "lib/core/shell_quote.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "lib/core/error.h"

namespace {

struct QuoteCase {
    const char *text;
    const char *word;
};

// Covers the empty text, a plain name, single quotes embedded and alone, whitespace, shell
// metacharacters, and a leading dash that stays a plain argument.
const QuoteCase kQuoteCases[] = {
    {"", "''"},
    {"hda1.tgz", "'hda1.tgz'"},
    {"it's", "'it'\\''s'"},
    {"'", "''\\'''"},
    {"a b\tc\nd", "'a b\tc\nd'"},
    {"$(reboot);`id`|&>*?~\\\"", "'$(reboot);`id`|&>*?~\\\"'"},
    {"-rf", "'-rf'"},
};

// What the shell makes of a command line "printf '%s' <word>": the argument it passed.
std::string ShellArgument(const std::string &word) {
    // popen runs the command line through /bin/sh -c.
    FILE *sh = popen(("printf '%s' " + word).c_str(), "r");
    if (sh == nullptr) return "<popen failed>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, sh)) > 0) out.append(buf, n);
    int status = pclose(sh);
    // A failing shell or a nonzero printf status yields a marker that matches no test value, so
    // the comparison fails where it can be seen.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<shell failed>";
    return out;
}

TEST(ShellQuote, WordsAreSingleQuotedWithQuotesEscaped) {
    for (const QuoteCase &c : kQuoteCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(OLIBCShellQuote(c.text), c.word);
        // 64 bytes fit every word in the table; the longest word is 24 bytes.
        char out[64];
        EXPECT_EQ(OLIBCShellQuoteBuf(c.text, out, sizeof out), static_cast<int>(strlen(c.word)));
        EXPECT_STREQ(out, c.word);
    }
}

TEST(ShellQuote, ShellPassesTheValueAsOneArgumentUnchanged) {
    for (const QuoteCase &c : kQuoteCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ShellArgument(OLIBCShellQuote(c.text)), c.text);
    }
    std::string all_bytes;
    // All 255 nonzero byte values, single quote and newline among them; NUL is left out because a
    // command line is a C string.
    for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
    EXPECT_EQ(ShellArgument(OLIBCShellQuote(all_bytes)), all_bytes);
}

TEST(ShellQuote, TextEndsAtItsFirstNulByte) {
    using namespace std::string_literals;
    // The std::string literal keeps the bytes after the NUL inside the view, so this really tests
    // the cut rather than a C-string end.
    EXPECT_EQ(OLIBCShellQuote("a\0; reboot"s), "'a'");
}

TEST(ShellQuote, BufferTooSmallFailsAndLeavesItUntouched) {
    // "'it'\''s'" is 9 bytes; with its NUL it needs 10.
    char out[10];
    memset(out, 'x', sizeof out);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCShellQuoteBuf("it's", out, 9), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_BUFFER_SMALL));
    for (char c : out) EXPECT_EQ(c, 'x');
    // Size 0 is refused in the same way; size 10 holds exactly the 9-byte word and its NUL.
    EXPECT_EQ(OLIBCShellQuoteBuf("it's", out, 0), -1);
    EXPECT_EQ(OLIBCShellQuoteBuf("it's", out, 10), 9);
    EXPECT_STREQ(out, "'it'\\''s'");
}

TEST(ShellQuote, NullArgumentsAreParameterErrors) {
    char out[8];
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCShellQuoteBuf(nullptr, out, sizeof out), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCShellQuoteBuf("a", nullptr, 8), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

}  // namespace
