// Matching a name against a pattern: substring, prefix or suffix, optionally ignoring case.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/owned.h"
#include "lib/core/text.h"

namespace {

using CString = orva::MallocPtr<char>;

// A heap copy of text, upper-cased when `upper`; null on failure (state set).
CString Scratch(const char *text, bool upper) {
    if (!upper) {
        CString copy(strdup(text));
        if (!copy) OLIBC_ERR_SET(OERR_NOMEM);
        return copy;
    }
    const int len = OLIBCUtf8StrUpper(text, nullptr, 0);
    if (len < 0) return CString();
    CString copy(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (!copy) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return copy;
    }
    if (OLIBCUtf8StrUpper(text, copy.get(), len + 1) != len) copy.reset();
    return copy;
}

}  // namespace

extern "C" int OLIBCFileLineMatch(const char *name, const char *pattern, int flags) {
    if (name == nullptr || pattern == nullptr || flags < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return 0;
    }
    if (name[0] == ';' || name[0] == '#') return 0;
    const bool upper = (flags & OLIBC_MATCH_CASE) != 0;
    CString n = Scratch(name, upper);
    if (!n) return 0;
    CString p = Scratch(pattern, upper);
    if (!p) return 0;
    const size_t plen = strlen(p.get());
    if (flags & OLIBC_MATCH_PREFIX) return strncmp(n.get(), p.get(), plen) == 0 ? 1 : 0;
    if (flags & OLIBC_MATCH_SUFFIX) {
        // Names read as lines end with their newline: the suffix is matched before it.
        const char *end = strrchr(n.get(), '\n');
        if (end == nullptr) end = n.get() + strlen(n.get());
        const size_t len = static_cast<size_t>(end - n.get());
        return len >= plen && memcmp(end - plen, p.get(), plen) == 0 ? 1 : 0;
    }
    return strstr(n.get(), p.get()) != nullptr ? 1 : 0;
}
