// Adding items to a string list; the block doubles until the item fits.
#include <string.h>

#include <new>
#include <string>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"

using orva::szlist::SortedSearch;

extern "C" int OLIBCSzListInsert(SzList **listp, int index, const char *str) {
    if (listp == nullptr || *listp == nullptr || str == nullptr || index < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    SzList *list = *listp;
    if (list->order == OLIBC_SZLIST_ORDER_BYTES || list->order == OLIBC_SZLIST_ORDER_CASE) {
        SortedSearch(list, list->order, str, &index);
    }
    const size_t len = strlen(str);
    const size_t gap = index > list->count ? static_cast<size_t>(index - list->count) : 0;
    // Computed in 64 bits: a huge string or index must fail, not wrap.
    const unsigned long long pointers = (1 + static_cast<unsigned long long>(gap)) * sizeof(char *);
    // The string's length plus one (plus one in the corner StoreString handles).
    const unsigned long long most = static_cast<unsigned long long>(len) + 2 + pointers;
    if (most > static_cast<unsigned long long>(INT32_MAX)) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    // A string taken from this very list would be freed with the old block on growth.
    std::string own;
    const char *base = reinterpret_cast<const char *>(list);
    if (str >= base && str < base + list->size) {
        try {
            own.assign(str, len);
        } catch (const std::bad_alloc &) {
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        str = own.c_str();
    }
    // Expand frees a block only once it is copied, so the caller's pointer always names a
    // valid block holding every item, even when a later doubling fails.
    while (static_cast<unsigned long long>(list->free) <
           orva::szlist::StringCost(list, len) + pointers) {
        SzList *grown = OLIBCSzListExpand(list);
        if (grown == nullptr) {
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        list = grown;
        *listp = list;
    }
    size_t used = 0;
    char *copy = orva::szlist::StoreString(list, str, len, &used);
    if (index < list->count) {
        memmove(&list->items[index + 1], &list->items[index],
                sizeof(char *) * static_cast<size_t>(list->count - index));
        list->count += 1;
    } else {
        for (int i = list->count; i < index; ++i) list->items[i] = list->empty;
        list->count = index + 1;
    }
    list->items[index] = copy;
    list->free -= static_cast<int32_t>(used + pointers);
    return index;
}

extern "C" int OLIBCSzListPush(SzList **listp, const char *str) {
    if (listp == nullptr || *listp == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    return OLIBCSzListInsert(listp, (*listp)->count, str);
}

extern "C" int OLIBCSzListInsertFirst(SzList **listp, const char *str) {
    return OLIBCSzListInsert(listp, 0, str);
}
