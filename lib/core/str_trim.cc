// Trimming text at both ends.
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/text.h"

namespace {

constexpr const char *kSpace = " \t\n\r";

bool InSet(char c, const char *set) { return c != '\0' && strchr(set, c) != nullptr; }

// The checks and the copy shared by both trims: the kept text is [begin, end).
int Trim(char *src, char *dst, const char *set, bool quotes) {
    if (src == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const size_t srclen = strlen(src);
    // A destination inside the source (past its start) could be overwritten while the
    // result is still being read from the source.
    if (dst != nullptr && dst > src && dst <= src + srclen) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (dst == nullptr) dst = src;
    const char *begin = src;
    const char *end = src + srclen;
    while (begin < end && InSet(*begin, set)) ++begin;
    while (end > begin && InSet(end[-1], set)) --end;
    if (quotes && end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t len = static_cast<size_t>(end - begin);
    memmove(dst, begin, len);
    dst[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

extern "C" int OLIBCStrTrimSpace(char *src, char *dst) { return Trim(src, dst, kSpace, true); }

extern "C" int OLIBCStrTrim(char *src, char *dst, const char *set) {
    return Trim(src, dst, set != nullptr ? set : kSpace, false);
}
