// Splitting text into tokens and string-list items.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/owned.h"
#include "lib/core/sz_list.h"
#include "lib/core/text.h"

namespace {

using CString = orva::MallocPtr<char>;

// Appends the tokens of str; `skip_empty` selects the strsep flavour.
int Split(const char *str, const char *delims, SzList **list, bool skip_empty) {
    // The list must already exist, because *list is checked too.
    if (str == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    // strsep writes NULs into the text it splits, so it runs on a heap copy of str that is freed
    // on return.
    CString copy(strdup(str));
    if (!copy) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    int appended = 0;
    char *cursor = copy.get();
    for (;;) {
        // Plain strsep gives empty tokens between adjacent delimiters: "a,,b" split on "," yields
        // a, an empty token, then b, while the non-empty flavour yields a and b. An empty str
        // yields one empty token with strsep and none with the other.
        char *token = skip_empty ? OLIBCStrSepNonEmpty(&cursor, delims) : strsep(&cursor, delims);
        if (token == nullptr) break;
        if (OLIBCSzListPush(list, token) < 0) return -1;
        ++appended;
    }
    return appended;
}

}  // namespace

// Calls strsep until it gets a non-empty token or the text runs out; once *cursor is null, no more
// tokens come.
extern "C" char *OLIBCStrSepNonEmpty(char **cursor, const char *delims) {
    if (cursor == nullptr || *cursor == nullptr || delims == nullptr) return nullptr;
    char *token;
    do {
        token = strsep(cursor, delims);
    } while (token != nullptr && *token == '\0');
    return token;
}

extern "C" int OLIBCStrTok(const char *str, const char *delims, SzList **list) {
    return Split(str, delims, list, true);
}

extern "C" int OLIBCStrSep(const char *str, const char *delims, SzList **list) {
    return Split(str, delims, list, false);
}

extern "C" int OLIBCStrSepPair(const char *line, SzList **list) {
    if (line == nullptr || list == nullptr || *list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    CString copy(strdup(line));
    if (!copy) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    char *key = copy.get();
    // Only the first '=' splits, so "a=b=c" gives the key a and the value b=c.
    char *eq = strchr(key, '=');
    if (eq == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    *eq = '\0';
    char *value = eq + 1;
    // Trimming strips surrounding whitespace and one pair of double quotes. A key left empty, as
    // in " =x", is refused, while the value may be empty.
    if (OLIBCStrTrimSpace(key, nullptr) <= 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    (void)OLIBCStrTrimSpace(value, nullptr);
    // On success the list gains the key and then the value, in that order.
    if (OLIBCSzListPush(list, key) < 0 || OLIBCSzListPush(list, value) < 0) return -1;
    return 0;
}
