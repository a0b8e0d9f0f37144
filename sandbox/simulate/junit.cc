// JUnit XML, the report format continuous-integration servers read, and the report files.
#include <stdio.h>

#include <fstream>
#include <iostream>

#include "sandbox/simulate/simulate.h"

namespace simulate {
namespace {

// XmlEscape writes these three bytes once for every byte it rejects. A broken sequence therefore
// becomes one replacement per byte: the cut "\xE2\x82" becomes two.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at text[i] that XML can hold, or 0.
size_t Utf8Length(const std::string &text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    uint32_t cp = 0;
    // Control characters below 0x20 and 0x7F never get here, because XmlEscape replaces them
    // first.
    if (c < 0x80) return 1;
    // Leads 0xC0 and 0xC1 fall to the final branch, since they could only begin overlong two-byte
    // forms. Leads from 0xF5 up also fall there, since they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected from its lead byte. For example,
    // "\xE2\x82" at the end needs 3 bytes but has only 2.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds 6 bits. For "\xE2\x82\xAC": cp is 0x2, then (0x2<<6)|0x2 =
        // 0x82, then (0x82<<6)|0x2C = 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates, beyond U+10FFFF, and the two non-characters XML excludes.
    const uint32_t min = n == 3 ? 0x800 : n == 4 ? 0x10000 : 0x80;
    // For example, "\xED\xA0\x80" decodes to 0xD800 and "\xEF\xBF\xBE" to 0xFFFE, so both are
    // rejected.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp == 0xFFFE ||
        cp == 0xFFFF) {
        return 0;
    }
    return n;
}

// An attribute value: a parser turns literal line breaks and tabs in it into spaces.
std::string Attribute(const std::string &text) {
    // XmlEscape leaves line breaks and tabs literal, as element text keeps them. Here they become
    // character references so an attribute keeps them too. A carriage return already arrives as
    // "&#13;".
    std::string out = "\"";
    for (char c : XmlEscape(text)) {
        out += c == '\n' ? std::string("&#10;") : c == '\t' ? std::string("&#9;") : std::string(1, c);
    }
    return out + "\"";
}

std::string Seconds(double s) {
    char buf[32];
    // Always three decimals, so 1.75 becomes "1.750".
    snprintf(buf, sizeof buf, "%.3f", s);
    return buf;
}

}  // namespace

std::string XmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // The index advances by one after an escape or a replacement. It advances by the whole
    // sequence after a valid character, where continue skips the ++i.
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            case '\n': out += '\n'; break;
            case '\t': out += '\t'; break;
            case '\r': out += "&#13;"; break;  // a parser would turn a literal one into \n
            default:
                // The cast makes bytes from 0x80 up non-negative, so they are not mistaken for
                // control characters and go on to the UTF-8 check.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += kReplacement;
                } else if (size_t n = Utf8Length(text, i); n == 0) {
                    out += kReplacement;
                } else {
                    // Printable ASCII is copied here too, with n = 1.
                    out.append(text, i, n);
                    i += n;
                    continue;
                }
        }
        ++i;
    }
    return out;
}

std::string JUnitXml(const std::string &suite, const std::vector<TestCase> &cases) {
    // The counts cover every case that has a non-empty failure. The errors and skipped attributes
    // are always written as 0.
    size_t failures = 0;
    double total = 0;
    for (const TestCase &c : cases) {
        failures += c.failure.empty() ? 0 : 1;
        total += c.seconds;
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"0\" time=\"" + Seconds(total) + "\">\n";
    x += "  <testsuite name=" + Attribute(suite) + " tests=\"" + std::to_string(cases.size()) +
         "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" +
         Seconds(total) + "\">\n";
    for (const TestCase &c : cases) {
        x += "    <testcase classname=" + Attribute(suite) + " name=" + Attribute(c.name) +
             " time=\"" + Seconds(c.seconds) + "\">\n";
        if (!c.failure.empty()) {
            // The failure text goes both into the message attribute, escaped for an attribute, and
            // into the element body.
            x += "      <failure message=" + Attribute(c.failure) + " type=\"failure\">" +
                 XmlEscape(c.failure) + "</failure>\n";
        }
        x += "      <system-out>" + XmlEscape(c.output) + "</system-out>\n";
        x += "    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

bool WriteReport(const std::string &path, const std::string &text) {
    // Truncation replaces any earlier report. Binary mode writes the bytes unchanged.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // The stream is closed before it is tested, so a failure to flush on close also counts as a
    // failed write.
    file.close();
    if (!file) {
        std::cerr << "orva-sandbox: cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace simulate
