// The JUnit XML document: every text the report carries arrives in it as the same characters,
// whatever markup, control characters or broken UTF-8 it holds.
#include <gtest/gtest.h>

#include <string>

#include "sandbox/simulate/simulate.h"

namespace {

TEST(XmlEscape, MarkupControlCharactersAndBadUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a<b>&c\"d'e", "a&lt;b&gt;&amp;c&quot;d&apos;e"},
        {"]]> <![CDATA[", "]]&gt; &lt;![CDATA["},
        {"line\nnext\ttab", "line\nnext\ttab"},
        {"cr\r", "cr&#13;"},
        {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
        {"esc\x1b[0m", "esc\xEF\xBF\xBD[0m"},
        {"del\x7f", "del\xEF\xBF\xBD"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin1 caf\xE9!", "latin1 caf\xEF\xBF\xBD!"},
        {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"nonchar \xEF\xBF\xBE", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(simulate::XmlEscape(c.in), c.out);
    }
}

TEST(JUnitXml, CountsFailuresAndEscapesAttributes) {
    std::string x = simulate::JUnitXml(
        "suite <1>", {{"update run", 1.5, "", "report\n<ok>"},
                      {"power cut \"before cp 1/2\"", 0.25, "not\nrecoverable", "row"}});
    EXPECT_NE(x.find("<testsuite name=\"suite &lt;1&gt;\" tests=\"2\" failures=\"1\" errors=\"0\" "
                     "skipped=\"0\" time=\"1.750\">"),
              std::string::npos)
        << x;
    EXPECT_NE(x.find("<testcase classname=\"suite &lt;1&gt;\" name=\"update run\" time=\"1.500\">\n"
                     "      <system-out>report\n&lt;ok&gt;</system-out>"),
              std::string::npos)
        << x;
    EXPECT_NE(x.find("name=\"power cut &quot;before cp 1/2&quot;\""), std::string::npos) << x;
    // A line break in an attribute is a reference: a parser would make a literal one a space.
    EXPECT_NE(x.find("<failure message=\"not&#10;recoverable\" type=\"failure\">not\nrecoverable"
                     "</failure>"),
              std::string::npos)
        << x;
    EXPECT_EQ(x.find("<failure", x.find("update run")), x.find("<failure")) << x;
}

}  // namespace
