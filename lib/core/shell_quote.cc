// Single-quoting of values for shell command lines.
#include "lib/core/shell_quote.h"

#include <limits.h>
#include <string.h>

#include "lib/core/error.h"

namespace {

// Inside single quotes every byte but the quote itself stands for itself.
constexpr std::string_view kQuoteEscape = "'\\''";

// Two bytes go to the enclosing quotes, plus one per byte, or four per single quote: "it's" gives
// 2 + 3 + 4 = 9.
size_t QuotedLength(std::string_view text) {
    size_t len = 2;
    for (char c : text) len += c == '\'' ? kQuoteEscape.size() : 1;
    return len;
}

// out needs room for QuotedLength(text) bytes; no NUL is written, so callers either add one or
// size the string to match.
void QuoteInto(std::string_view text, char *out) {
    *out++ = '\'';
    for (char c : text) {
        if (c == '\'') {
            memcpy(out, kQuoteEscape.data(), kQuoteEscape.size());
            out += kQuoteEscape.size();
        } else {
            *out++ = c;
        }
    }
    *out = '\'';
}

// Cuts text at its first NUL byte; a view with no NUL comes back unchanged.
std::string_view UpToNul(std::string_view text) {
    size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

std::string OLIBCShellQuote(std::string_view text) {
    text = UpToNul(text);
    std::string word(QuotedLength(text), '\0');
    QuoteInto(text, word.data());
    return word;
}

extern "C" int OLIBCShellQuoteBuf(const char *text, char *out, size_t size) {
    if (text == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    std::string_view view(text);
    size_t len = QuotedLength(view);
    // The word needs len + 1 bytes with its NUL, hence >=. The INT_MAX bound keeps the length
    // within the int that is returned. Both checks run before any write.
    if (len >= size || len > static_cast<size_t>(INT_MAX)) {
        OLIBC_ERR_SET(OERR_BUFFER_SMALL);
        return -1;
    }
    QuoteInto(view, out);
    out[len] = '\0';
    return static_cast<int>(len);
}
