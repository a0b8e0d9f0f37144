// String lists: a list of owned strings kept in one growable heap block.
//
// The block holds its header, the array of item pointers (growing upward right after the
// header) and copies of the item strings (stored downward from the end of the block), so a
// list is created, passed around and freed as one allocation. The block's last byte is
// always NUL and serves as the shared placeholder item that fills gaps left by an insert
// past the end; placeholders are recognised by address, not by content.
//
// Operations that add items may move the block, so they take a pointer to the caller's
// list pointer and update it. Item pointers returned by Get or Remove point into the block
// and stay valid until the list is freed, reset or moved.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SzList {
    int32_t size;   // total bytes of the block
    int32_t count;  // number of items
    int32_t free;   // unused bytes between the item array and the string area
    int32_t order;  // 0 insertion order, OLIBC_SZLIST_ORDER_BYTES or OLIBC_SZLIST_ORDER_CASE
    char *top;      // lowest byte of the string area
    char *empty;    // the block's last byte: the shared placeholder item
    char *items[];  // `count` item pointers
} SzList;

enum {
    OLIBC_SZLIST_MIN_SIZE = 512,
    // Kept sorted by byte comparison.
    OLIBC_SZLIST_ORDER_BYTES = 1,
    // Kept sorted by case-insensitive UTF-8 comparison.
    OLIBC_SZLIST_ORDER_CASE = 16,
    // OLIBCSzListOr: build the union in a new list, leaving the first list untouched.
    OLIBC_SZLIST_OR_COPY = 0x1000,
};

// A new empty list of at least 512 bytes; null with OERR_NOMEM.
[[nodiscard]] SzList *OLIBCSzListAlloc(int size);
void OLIBCSzListFree(SzList *list);
// Drops every item and empties the string area; the order is kept.
void OLIBCSzListReset(SzList *list);
// Stores a copy of str at index (placeholders fill any gap past the end; sorted lists pick
// the sorted position). Returns the index used, or -1 (OERR_PARAM, OERR_NOMEM); on failure
// the caller's list is unchanged and still valid.
[[nodiscard]] int OLIBCSzListInsert(SzList **list, int index, const char *str);
[[nodiscard]] int OLIBCSzListPush(SzList **list, const char *str);
[[nodiscard]] int OLIBCSzListInsertFirst(SzList **list, const char *str);
// The item at index, or null with OERR_PARAM.
const char *OLIBCSzListGet(const SzList *list, int index);
// Index of the first item equal byte for byte (placeholders skipped), or -1.
[[nodiscard]] int OLIBCSzListFind(const SzList *list, const char *str);
// Index of the first item equal ignoring case (UTF-8), or -1.
[[nodiscard]] int OLIBCSzListCaseFind(const SzList *list, const char *str);
// Takes the item out of the list; its bytes stay in the block until a reset or expansion.
const char *OLIBCSzListRemove(SzList *list, int index);
const char *OLIBCSzListRemoveFirst(SzList *list);
const char *OLIBCSzListRemoveLast(SzList *list);
// A compacted copy in a block of twice the size; the old block is freed. Null with
// OERR_NOMEM and the old list untouched.
[[nodiscard]] SzList *OLIBCSzListExpand(SzList *list);
// Joins the items with sep into buffer (zero-filled first). Returns the joined length, or
// -1 with OERR_PARAM or OERR_OUTPUT_SMALL (the buffer then holds the items that fit).
[[nodiscard]] int OLIBCSzListDump2Str(const SzList *list, const char *sep, char *buffer, int size);
// Adds the items of other not yet in *list (flags 0: in place, *list updated when the
// block moves). With OLIBC_SZLIST_OR_COPY the union is a new list and *list is untouched.
// Returns the list holding the union, or null.
[[nodiscard]] SzList *OLIBCSzListOr(SzList **list, const SzList *other, int flags);
void OLIBCSzListSort(SzList *list, int order);
// Removes the placeholder items, keeping the others in order.
void OLIBCSzListCompact(SzList *list);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "lib/core/owned.h"

namespace orva {
// Owns a list (and its block) from OLIBCSzListAlloc or one of the copying routines.
using SzListPtr = std::unique_ptr<SzList, Releaser<OLIBCSzListFree>>;
}  // namespace orva
#endif
