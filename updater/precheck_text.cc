// Texts of the user interface's strings file used with one argument. Kept apart from the
// checks so that its tests and its fuzz target need none of the libraries the checks call.
#include <string.h>

#include "updater/precheck_internal.h"

namespace {

// Counts the conversions of text; true when it is exactly one "%s" and otherwise only "%%".
bool SingleStringFormat(const char *text) {
    int strings = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        if (*p != 's') {
            return false;  // any other conversion, flag, width or a lone "%" at the end
        }
        ++strings;
    }
    return strings == 1;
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
    size_t pos = 0;
    if (!SingleStringFormat(text)) {
        // Not a format this program can trust: show the text and the value side by side.
        Append(out, size, &pos, text, strlen(text));
        Append(out, size, &pos, " ", 1);
        Append(out, size, &pos, arg, strlen(arg));
    } else {
        // The substitution is done here rather than by printf, so that nothing in the text
        // can ever reach the argument list.
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p != '%') {
                Append(out, size, &pos, p, 1);
            } else if (*++p == '%') {
                Append(out, size, &pos, "%", 1);
            } else {
                Append(out, size, &pos, arg, strlen(arg));
            }
        }
    }
    out[pos] = '\0';
}
