// Listing the section headers of a key-value file.
#include <ctype.h>
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"
#include "lib/core/text.h"

namespace {
constexpr size_t kHeaderMax = 1024;
}  // namespace

// Pushes into *list the name of each line that starts with "[" and ends, before trailing
// whitespace, with "]". It returns the list's count, including entries held before the call; a
// failed open, an overlong header or a failed push ends the call with -1.
extern "C" int OLIBCFileEnumSection(const char *path, SzList **list) {
    if (path == nullptr || list == nullptr || *list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueFile file = orva::kv::OpenReader(path);
    if (!file) return -1;
    orva::kv::LineReader reader(file.Get());
    while (reader.Next()) {
        const char *line = reader.data();
        if (line[0] != '[') continue;
        size_t len = strlen(line);
        size_t end = len;
        while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
        if (end == 0 || line[end - 1] != ']') continue;
        // len still counts the trailing whitespace, so a short header followed by enough
        // whitespace also fails here.
        if (len >= kHeaderMax) return -1;
        char header[kHeaderMax] = {};
        // header is zeroed and len stays below kHeaderMax, so the copy is always terminated.
        memcpy(header, line, len);
        (void)OLIBCStrTrimSpace(header, nullptr);
        // The name runs from the first "[" to the last "]": a "]" inside it stays.
        char *close = strrchr(header, ']');
        if (close == nullptr || close == header) continue;
        *close = '\0';
        if (OLIBCSzListPush(list, header + 1) < 0) return -1;
    }
    return (*list)->count;
}
