// Taking items out of a string list. The strings stay in the block (pointers handed out
// remain valid) until the list is reset or expanded.
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"

using orva::szlist::IsPlaceholder;

extern "C" const char *OLIBCSzListRemove(SzList *list, int index) {
    if (list == nullptr || list->count <= 0 || index < 0 || index >= list->count) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    const char *item = list->items[index];
    // Shifts the later pointers down by one: removing index 0 of 3 moves 2 pointers.
    memmove(&list->items[index], &list->items[index + 1],
            sizeof(char *) * static_cast<size_t>(list->count - index - 1));
    list->count -= 1;
    // Only the pointer's bytes are regained; the string's bytes stay taken until the block is
    // reset or expanded.
    list->free += static_cast<int32_t>(sizeof(char *));
    return item;
}

extern "C" const char *OLIBCSzListRemoveFirst(SzList *list) { return OLIBCSzListRemove(list, 0); }

extern "C" const char *OLIBCSzListRemoveLast(SzList *list) {
    if (list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    // An empty list gives index -1, which Remove rejects with OERR_PARAM.
    return OLIBCSzListRemove(list, list->count - 1);
}

extern "C" void OLIBCSzListCompact(SzList *list) {
    if (list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return;
    }
    int kept = 0;
    for (int i = 0; i < list->count; ++i) {
        // Keeps the remaining items in order: a, gap, b, gap becomes a, b with count 2, and free
        // grows by two pointers.
        if (!IsPlaceholder(list, list->items[i])) list->items[kept++] = list->items[i];
    }
    list->free += static_cast<int32_t>(sizeof(char *)) * (list->count - kept);
    list->count = kept;
}
