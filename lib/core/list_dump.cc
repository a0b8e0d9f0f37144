// Joining a string list into one text.
#include <string.h>
#include <syslog.h>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/core/sz_list.h"

extern "C" int OLIBCSzListDump2Str(const SzList *list, const char *sep, char *buffer, int size) {
    if (list == nullptr || sep == nullptr || buffer == nullptr || size <= 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        ORVA_LOG_ERR("Parameter error");
        return -1;
    }
    memset(buffer, 0, static_cast<size_t>(size));
    const size_t seplen = strlen(sep);
    size_t total = 0;
    char *out = buffer;
    for (int i = 0; i < list->count; ++i) {
        const size_t len = strlen(list->items[i]);
        total += len + (i > 0 ? seplen : 0);
        // The terminator needs the last byte, so a text of `size` bytes does not fit.
        if (total >= static_cast<size_t>(size)) {
            OLIBC_ERR_SET(OERR_OUTPUT_SMALL);
            return -1;
        }
        if (i > 0 && seplen > 0) {
            memcpy(out, sep, seplen);
            out += seplen;
        }
        memcpy(out, list->items[i], len);
        out += len;
    }
    return static_cast<int>(total);
}
