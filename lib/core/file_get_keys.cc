// Reading several keys of a key-value file into a string hash.
#include <string.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/key_value.h"
#include "lib/core/kv_file.h"
#include "lib/core/log.h"
#include "lib/core/text.h"

namespace {
using ListPtr = orva::SzListPtr;
}  // namespace

// Stores the trimmed key and value of each line, split at the first of separators, into *hash. A
// non-empty wanted list limits this to those keys, and reading stops once all of them are found.
// With a null or empty list every pair is stored. The return is the hash's count, including pairs
// it held before the call.
extern "C" int OLIBCFileGetKeys(const char *path, const SzList *wanted, SzHash **hash,
                                const char *separators) {
    if (hash == nullptr || *hash == nullptr || separators == nullptr || path == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    ListPtr work(OLIBCSzListAlloc(512));
    if (!work) return -1;
    orva::UniqueFile file = orva::kv::OpenReader(path);
    if (!file) return -1;
    if (wanted != nullptr) {
        SzList *raw = work.get();
        SzList *merged = OLIBCSzListOr(&raw, wanted, 0);
        // In place: raw is the (possibly moved) working list whether or not the union held.
        (void)work.release();
        work.reset(raw);
        if (merged == nullptr) {
            ORVA_LOG_ERR("OLIBCSzListOr() failed!! orvaerr=[0x%04X]", (unsigned)OLIBCErrGet());
            return -1;
        }
    }
    // An empty working list means no filter at all.
    const bool every = work->count == 0;
    orva::kv::LineReader reader(file.Get());
    while (reader.Next()) {
        char *line = reader.data();
        if (orva::kv::IsComment(line)) continue;
        char *cursor = line;
        char *key = OLIBCStrSepNonEmpty(&cursor, separators);
        // A line that yields no key, or nothing after it, holds no pair.
        if (key == nullptr || cursor == nullptr) continue;
        char *value = cursor;
        (void)OLIBCStrTrimSpace(key, nullptr);
        (void)OLIBCStrTrimSpace(value, nullptr);
        if (!every) {
            const int at = OLIBCSzListFind(work.get(), key);
            // Removing the key once it is found makes later lines with the same key skip, so the
            // first occurrence wins.
            if (at < 0) continue;
            (void)OLIBCSzListRemove(work.get(), at);
        }
        // A pair that cannot be stored makes the result incomplete: that is a failure.
        if (OLIBCSzHashSetValue(hash, key, value) < 0) return -1;
        // Once the last wanted key is found, the rest of the file is not read.
        if (!every && work->count == 0) break;
    }
    return (*hash)->count;
}

// Stores each line that is not a comment and contains "=" into *hash, with OLIBCStrSepPair's first
// item as the key and its second as the value. It returns the hash's count.
extern "C" int OLIBCFileGetPair(const char *path, SzHash **hash) {
    if (path == nullptr || hash == nullptr || *hash == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueFile file = orva::kv::OpenReader(path);
    if (!file) return -1;
    ListPtr pair(OLIBCSzListAlloc(512));
    if (!pair) return -1;
    orva::kv::LineReader reader(file.Get());
    while (reader.Next()) {
        const char *line = reader.data();
        if (orva::kv::IsComment(line) || strchr(line, '=') == nullptr) continue;
        // One list is reused for every line; it is reset so that items 0 and 1 are this line's.
        OLIBCSzListReset(pair.get());
        // The raw pointer is lent to OLIBCStrSepPair, which may replace it, and is taken back into
        // pair whatever the result.
        SzList *raw = pair.release();
        const int r = OLIBCStrSepPair(line, &raw);
        pair.reset(raw);
        if (r < 0) {
            // An empty key is no pair; anything else (memory) is a failure.
            if (OLIBCErrGet() == OERR_PARAM) continue;
            return -1;
        }
        if (OLIBCSzHashSetValue(hash, OLIBCSzListGet(pair.get(), 0),
                                OLIBCSzListGet(pair.get(), 1)) < 0) {
            return -1;
        }
    }
    return (*hash)->count;
}
