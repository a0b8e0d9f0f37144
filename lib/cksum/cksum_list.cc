// The line format of checksum lists: fields, entries and the trailer.
#include <stdlib.h>
#include <string.h>

#include "lib/cksum/cksum_internal.h"

namespace cksum_internal {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns and other control characters are ordinary field characters.
bool EndsField(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

}  // namespace

bool NextField(const char **cursor, size_t max, char *out) {
    const char *p = *cursor;
    while (IsBlank(*p)) ++p;
    size_t len = 0;
    while (len < max && !EndsField(p[len])) ++len;
    *cursor = p + len;
    if (len == 0) return false;
    memcpy(out, p, len);
    out[len] = '\0';
    return true;
}

bool ParseEntry(const char *line, Entry *entry) {
    const char *p = line;
    return NextField(&p, kFieldMax, entry->crc) && NextField(&p, kFieldMax, entry->size) &&
           NextField(&p, kNameMax, entry->name) && NextField(&p, kFieldMax, entry->key) &&
           NextField(&p, kFieldMax, entry->sum);
}

bool ParseTrailer(const char *line, Trailer *trailer) {
    if (line[0] != '#') return false;
    const char *p = line + 1;
    char word[kFieldMax + 1];
    char size[kFieldMax + 1];
    char key[kFieldMax + 1];
    char sum[kFieldMax + 1];
    if (!NextField(&p, kFieldMax, word) || strcmp(word, kTrailerWord) != 0) return false;
    if (!NextField(&p, kFieldMax, size) || !NextField(&p, kFieldMax, key) ||
        !NextField(&p, kFieldMax, sum)) {
        return false;
    }
    trailer->size = ParseNumber(size);
    trailer->key = ParseNumber(key);
    trailer->sum = ParseNumber(sum);
    return true;
}

long ParseNumber(const char *field) {
    // At most 15 characters: the value always fits a long, so no range error can occur.
    return strtol(field, nullptr, 10);
}

bool JoinPath(char *out, const char *dir, const char *name) {
    int n = snprintf(out, kPathSize, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

}  // namespace cksum_internal
