// Texts of the user interface's strings file used with one argument. Kept apart from the
// checks so that its tests and its fuzz target need none of the libraries the checks call.
//
// The texts are meant as printf formats with one string argument, but they come from a file
// outside this program: they never reach printf. A small formatter of its own understands the
// three directives such a text may hold, "%%", "%s" and "%1$s" (the form translations use);
// a text with anything else after a "%" is not used as a format at all.
#include <string.h>

#include "updater/precheck_internal.h"

namespace {

enum class Directive { kNone, kPercent, kArgument };

// The directive at p (which points at a "%") and its length; kNone for any other conversion,
// flag, width, argument number, or a "%" the text ends with.
Directive DirectiveAt(const char *p, size_t *len) {
    if (p[1] == '%') {
        *len = 2;
        return Directive::kPercent;
    }
    if (p[1] == 's') {
        *len = 2;
        return Directive::kArgument;
    }
    if (strncmp(p + 1, "1$s", 3) == 0) {
        *len = 4;
        return Directive::kArgument;
    }
    *len = 0;
    return Directive::kNone;
}

// True when every "%" of text starts a directive the formatter understands.
bool UnderstoodFormat(const char *text) {
    for (const char *p = strchr(text, '%'); p != nullptr; p = strchr(p, '%')) {
        size_t len = 0;
        if (DirectiveAt(p, &len) == Directive::kNone) {
            return false;
        }
        p += len;
    }
    return true;
}

// Appends up to n bytes of src at *pos, keeping room for the terminator.
void Append(char *out, size_t size, size_t *pos, const char *src, size_t n) {
    const size_t room = size - 1 - *pos;
    const size_t take = n < room ? n : room;
    memcpy(out + *pos, src, take);
    *pos += take;
}

}  // namespace

extern "C" void UPDTPrecheckTextFormat(char *out, size_t size, const char *text, const char *arg) {
    if (out == nullptr || size == 0) {
        return;
    }
    out[0] = '\0';
    if (text == nullptr || text[0] == '\0') {
        return;
    }
    if (arg == nullptr) {
        arg = "";
    }
    const size_t arg_len = strlen(arg);
    size_t pos = 0;
    if (!UnderstoodFormat(text)) {
        // Not a format this program can trust: show the text and the value side by side.
        Append(out, size, &pos, text, strlen(text));
        Append(out, size, &pos, " ", 1);
        Append(out, size, &pos, arg, arg_len);
    } else {
        const char *p = text;
        while (*p != '\0') {
            const char *percent = strchr(p, '%');
            if (percent == nullptr) {
                Append(out, size, &pos, p, strlen(p));
                break;
            }
            Append(out, size, &pos, p, static_cast<size_t>(percent - p));
            size_t len = 0;
            if (DirectiveAt(percent, &len) == Directive::kPercent) {
                Append(out, size, &pos, "%", 1);
            } else {
                Append(out, size, &pos, arg, arg_len);
            }
            p = percent + len;
        }
    }
    out[pos] = '\0';
}
