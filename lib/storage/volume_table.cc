// The storage daemon's volume table: one row per volume, six columns.
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "lib/core/error.h"
#include "lib/core/file_lock.h"
#include "lib/core/key_value.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/sz_list.h"
#include "lib/core/text.h"
#include "lib/storage/volume.h"
#include "lib/storage/volume_internal.h"

namespace {

// The columns are device, mount path, status, task, location and container, in that order.
constexpr int kColumns = 6;
constexpr char kDelims[] = " \t\n";

using ListPtr = orva::SzListPtr;

using RowsPtr = std::unique_ptr<VOL_TAB, orva::Releaser<volume_table_free>>;

struct Name {
    const char *text;
    uint32_t code;
};

// A location must be one of these names; any other name rejects the whole row.
constexpr Name kLocations[] = {
    {"loc-internal", VOL_LOC_INTERNAL},
    {"loc-eunit", VOL_LOC_EUNIT},
    {"loc-usb", VOL_LOC_USB},
    {"loc-esata", VOL_LOC_ESATA},
};

// Any container not named here, such as "other", becomes VOL_CNR_OTHER.
constexpr Name kContainers[] = {
    {"cnr-cross", VOL_CNR_CROSS},
    {"cnr-internal", VOL_CNR_INTERNAL},
    {"cnr-eunit", VOL_CNR_EUNIT},
};

// The code of name in the table, or 0.
template <size_t N>
uint32_t Lookup(const Name (&table)[N], const char *name) {
    // 0 can mean "not found" because no code in either table is 0.
    for (const Name &n : table) {
        if (strcmp(n.text, name) == 0) return n.code;
    }
    return 0;
}

void CopyCut(char *dst, size_t size, const char *src) {
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// kRowNoMem is kept apart from kRowBad so that the enumerator stops only on allocation failure and
// merely skips bad lines.
enum { kRowOk = 0, kRowBad = -1, kRowNoMem = -2 };

// Splits line into *tokens (emptied first) and fills row from the six columns.
int RowParse(const char *line, SzList **tokens, VOL_TAB *row) {
    // Zeroing first means a rejected line leaves no partial fields in *row.
    memset(row, 0, sizeof *row);
    OLIBCSzListReset(*tokens);
    if (OLIBCStrTok(line, kDelims, tokens) < 0) {
        return OLIBCErrGet() == OERR_NOMEM ? kRowNoMem : kRowBad;
    }
    // A line with fewer or more than six tokens, including an empty line, is not a row.
    if ((*tokens)->count != kColumns) {
        ORVA_SYSLOG(LOG_DEBUG, "Wrong volume table row format [%s]", line);
        return kRowBad;
    }
    const char *col[kColumns];
    for (int i = 0; i < kColumns; ++i) col[i] = OLIBCSzListGet(*tokens, i);
    const uint32_t location = Lookup(kLocations, col[4]);
    if (location == 0) {
        ORVA_SYSLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", col[4]);
        OLIBC_ERR_SET(OERR_VOLTAB_ROW);
        ORVA_SYSLOG(LOG_DEBUG, "Fail to parse volume table column from [%s]", line);
        return kRowBad;
    }
    CopyCut(row->szDevPath, sizeof row->szDevPath, col[0]);
    CopyCut(row->szMountPath, sizeof row->szMountPath, col[1]);
    // Any status other than "crashed", including a misspelled one, counts as normal; task works
    // the same way with "building".
    row->status =
        strcmp(col[2], "crashed") == 0 ? uint32_t{VOL_STATUS_CRASHED} : uint32_t{VOL_STATUS_NORMAL};
    row->task =
        strcmp(col[3], "building") == 0 ? uint32_t{VOL_TASK_BUILDING} : uint32_t{VOL_TASK_NONE};
    row->location = location;
    const uint32_t container = Lookup(kContainers, col[5]);
    row->container = container != 0 ? container : uint32_t{VOL_CNR_OTHER};
    return kRowOk;
}

}  // namespace

extern "C" int volume_table_row_parse(const char *line, VOL_TAB *row) {
    if (line == nullptr || row == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    ListPtr tokens(OLIBCSzListAlloc(0));
    if (!tokens) return -1;
    // The list is passed as SzList**, so the callee may replace it. Taking the raw pointer back
    // into tokens afterwards makes sure whichever list results is freed.
    SzList *raw = tokens.release();
    const int rc = RowParse(line, &raw, row);
    tokens.reset(raw);
    return rc == kRowOk ? 0 : -1;
}

extern "C" int volume_table_enum_file(const char *path, VOL_TAB **out,
                                      const VOL_TAB_FILTER *filter) {
    if (out == nullptr || path == nullptr) {
        ORVA_LOG_ERR("Bad parameters");
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    // A missing table is not an error: the caller gets an empty list and 0.
    if (OLIBCFileExist(path) != 1) {
        *out = nullptr;
        return 0;
    }
    ListPtr lines(OLIBCSzListAlloc(0));
    ListPtr tokens(OLIBCSzListAlloc(0));
    if (!lines || !tokens) return -1;
    SzList *raw_lines = lines.release();
    const int read = OLIBCFileReadLines(path, &raw_lines);
    lines.reset(raw_lines);
    if (read != 0) {
        ORVA_SYSLOG(LOG_DEBUG, "Fail to open [%s]", path);
        return -1;
    }

    RowsPtr kept;
    for (int i = 0; i < lines->count; ++i) {
        const char *line = OLIBCSzListGet(lines.get(), i);
        // Null lines and bad rows are skipped with a debug message; the rows kept so far stay.
        if (line == nullptr) {
            ORVA_SYSLOG(LOG_DEBUG, "Null volume table row");
            continue;
        }
        VOL_TAB parsed;
        SzList *raw_tokens = tokens.release();
        const int rc = RowParse(line, &raw_tokens, &parsed);
        tokens.reset(raw_tokens);
        // On allocation failure the rows kept so far are freed through kept and *out is left
        // alone.
        if (rc == kRowNoMem) return -1;
        if (rc != kRowOk) continue;

        RowsPtr row(static_cast<VOL_TAB *>(calloc(1, sizeof(VOL_TAB))));
        if (!row) {
            ORVA_SYSLOG(LOG_DEBUG, "calloc failed. %m");
            return -1;
        }
        *row = parsed;
        // A null filter or a null fn keeps every row.
        const int answer = filter != nullptr && filter->fn != nullptr
                               ? filter->fn(row.get(), filter->data)
                               : VOL_TAB_KEEP;
        // VOL_TAB_ABORT discards every row kept so far.
        if (answer == VOL_TAB_ABORT) return -1;
        // Any answer other than KEEP or KEEP_STOP, for example 7, skips the row.
        if (answer != VOL_TAB_KEEP && answer != VOL_TAB_KEEP_STOP) continue;
        // Each kept row goes in front, so the list runs from the last kept line to the first.
        row->next = kept.release();
        kept = std::move(row);
        // KEEP_STOP keeps this row and reads no further lines.
        if (answer == VOL_TAB_KEEP_STOP) break;
    }
    *out = kept.release();
    return 0;
}

extern "C" int volume_table_enum(VOL_TAB **out, const VOL_TAB_FILTER *filter) {
    return volume_table_enum_file(ORVA_VOLUME_TABLE, out, filter);
}

extern "C" void volume_table_free(VOL_TAB *rows) {
    while (rows != nullptr) {
        VOL_TAB *next = rows->next;
        free(rows);
        rows = next;
    }
}

// For example, mask VOL_LOC_USB | VOL_LOC_ESATA is 12, so a loc-usb row (4) gives 4 & 12 = 4 and
// is kept, while a loc-internal row (1) is skipped. With null data the mask is 0 and every row is
// skipped.
extern "C" int volume_table_location_filter(const VOL_TAB *row, void *data) {
    if (row == nullptr) return VOL_TAB_ABORT;
    const uint32_t mask = data != nullptr ? *static_cast<const uint32_t *>(data) : 0;
    return (row->location & mask) != 0 ? VOL_TAB_KEEP : VOL_TAB_SKIP;
}
