// Reading one key of a key-value file.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/text.h"

using orva::UniqueFile;
using orva::kv::LineDefinesKey;
using orva::kv::LineReader;

// Returns 1 only when the text before the first "=" of a line that is not a comment, trimmed,
// equals key exactly. It returns 0 otherwise, including on bad parameters or a failed allocation.
extern "C" int OLIBCFileLineKeyMatch(char *line, const char *key) {
    if (line == nullptr || key == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return 0;
    }
    // The trimmed token is never longer than the whole line, so a copy the size of the line holds
    // it.
    orva::MallocPtr<char> scratch(static_cast<char *>(malloc(strlen(line) + 1)));
    if (!scratch) return 0;
    if (orva::kv::IsComment(line)) return 0;
    char *cursor = line;
    char *token = OLIBCStrSepNonEmpty(&cursor, "=");
    if (token == nullptr) return 0;
    if (OLIBCStrTrimSpace(token, scratch.get()) < 0) return 0;
    return strcmp(scratch.get(), key) == 0 ? 1 : 0;
}

// Returns the size of key's value, terminator included, and copies the value into buffer when it
// fits. It returns 0 with OERR_KEY_NOT_FOUND when no value was found, and -1 on error. The first
// defining line wins unless OLIBC_KV_LAST_MATCH is set, in which case the last one does.
extern "C" int OLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size,
                                    int flags) {
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0)) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    UniqueFile file = orva::kv::OpenReader(path);
    if (!file) return -1;
    long long found = 0;
    LineReader reader(file.Get());
    bool stopped = false;
    while (reader.Next()) {
        if (!LineDefinesKey(reader.data(), key)) continue;
        stopped = true;
        const char *value = orva::kv::LineValue(reader.data());
        // A key line with nothing after its "=" ends the search with what was found so far.
        if (value == nullptr) break;
        const size_t n = strlen(value) + 1;
        // The value "eth0" gives 5; capping at INT_MAX keeps the size returnable as int.
        found = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<long long>(n);
        if (buffer != nullptr && found <= size) memcpy(buffer, value, n);
        if ((flags & OLIBC_KV_LAST_MATCH) == 0) break;
        stopped = false;
    }
    // stopped marks a search that ended on purpose at a key line; a read failure is reported only
    // when the search ran to the end of the file.
    if (!stopped && reader.failed()) {
        OLIBC_ERR_SET(OERR_READ);
        return -1;
    }
    // With size 4 and the value "eth0", found is 5: nothing was copied and the call fails.
    if (buffer != nullptr && found > size) {
        OLIBC_ERR_SET(OERR_BUFFER_SMALL);
        return -1;
    }
    if (found == 0) {
        OLIBC_ERR_SET(OERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(found);
}

extern "C" int OLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected,
                                      int dflt) {
    if (path == nullptr || key == nullptr || expected == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return 0;
    }
    char value[512] = {};
    const int r = OLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (r < 0) {
        ORVA_SYSLOG(LOG_DEBUG, "OLIBCFileGetKeyValue(%s) failed " OERR_FMT, key, OERR_ARGS);
        return 0;
    }
    // A missing key gives dflt; a found value is compared ignoring case.
    if (r == 0) return dflt;
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
