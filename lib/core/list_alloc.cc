// String-list blocks: creation, release, reset and doubling.
#include <stdlib.h>
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"

namespace orva::szlist {

// Item pointers grow upward from offset kHeader and strings grow downward from top; free counts
// the bytes between them. The last byte of the block is the shared placeholder "" that gap slots
// point to.
void InitBlock(SzList *list, int32_t size) {
    char *base = reinterpret_cast<char *>(list);
    list->size = size;
    list->count = 0;
    list->free = size - static_cast<int32_t>(kHeader);
    list->top = base + size;
    list->empty = base + size - 1;
    *list->empty = '\0';
}

// For the first string, the zeroed tail lands on the placeholder byte. Storing "ab" into a fresh
// block takes 3 bytes and puts its terminator at offset size-1, so empty still reads "". Updating
// free is left to the caller.
char *StoreString(SzList *list, const char *str, size_t len, size_t *used) {
    *used = StringCost(list, len);
    list->top -= *used;
    memcpy(list->top, str, len);
    memset(list->top + len, 0, *used - len);
    return list->top;
}

}  // namespace orva::szlist

using orva::szlist::InitBlock;
using orva::szlist::IsPlaceholder;
using orva::szlist::kHeader;

extern "C" SzList *OLIBCSzListAlloc(int size) {
    if (size < OLIBC_SZLIST_MIN_SIZE) size = OLIBC_SZLIST_MIN_SIZE;
    auto *list = static_cast<SzList *>(malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    InitBlock(list, size);
    // Order 0 is the unsorted state, the only one OLIBCSzListSort sorts from.
    list->order = 0;
    return list;
}

extern "C" void OLIBCSzListFree(SzList *list) { free(list); }

extern "C" void OLIBCSzListReset(SzList *list) {
    if (list == nullptr) return;
    const int32_t order = list->order;
    // Drops every item and string but keeps size and order; strings handed out earlier now lie in
    // space that later inserts reuse.
    InitBlock(list, list->size);
    list->order = order;
}

extern "C" SzList *OLIBCSzListExpand(SzList *list) {
    if (list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    // The size field is 32-bit: a block that cannot double is out of memory for us.
    if (list->size > INT32_MAX / 2) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    const int32_t size = list->size * 2;
    auto *grown = static_cast<SzList *>(malloc(static_cast<size_t>(size)));
    if (grown == nullptr) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    InitBlock(grown, size);
    grown->order = list->order;
    grown->count = list->count;
    // Reserves room for all count pointers, gap slots included: 3 items with 8-byte pointers take
    // 24 bytes.
    grown->free -= static_cast<int32_t>(sizeof(char *)) * list->count;
    // Only live items are copied, so the bytes of removed items are reclaimed here.
    for (int32_t i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        if (IsPlaceholder(list, item)) {
            // Gap slots point to the new block's own placeholder, since the old one is freed
            // below.
            grown->items[i] = grown->empty;
            continue;
        }
        size_t used = 0;
        grown->items[i] = orva::szlist::StoreString(grown, item, strlen(item), &used);
        grown->free -= static_cast<int32_t>(used);
    }
    // After success the old block is gone, so callers must switch to the returned one; on any
    // earlier failure the old block is left untouched.
    free(list);
    return grown;
}
