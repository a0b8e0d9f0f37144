// Reading string lists: item access, searches and the comparisons of the sorted orders.
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"
#include "lib/core/text.h"

namespace orva::szlist {

// Byte order is folded to -1, 0 or 1 because the sort's comparator tests for exactly -1.
int CompareForOrder(int order, const char *a, const char *b) {
    if (order == OLIBC_SZLIST_ORDER_CASE) {
        const int r = OLIBCUtf8StrCaseCmp(a, b);
        return r == -2 ? kCompareError : r;
    }
    const int r = strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// For items a, c, e and str "d": middle 1 gives r>0, so low becomes 2; middle 2 gives r<0, so high
// becomes 1. The loop ends with *pos 2, the place before "e". Computing low + (high - low) / 2
// avoids overflowing low + high.
bool SortedSearch(const SzList *list, int order, const char *str, int *pos) {
    int low = 0;
    int high = list->count - 1;
    while (low <= high) {
        const int middle = low + (high - low) / 2;
        const int r = CompareForOrder(order, str, list->items[middle]);
        if (r == kCompareError) break;
        if (r < 0) {
            high = middle - 1;
        } else if (r > 0) {
            low = middle + 1;
        } else {
            *pos = middle;
            return true;
        }
    }
    *pos = low;
    return false;
}

}  // namespace orva::szlist

using orva::szlist::IsPlaceholder;
using orva::szlist::SortedSearch;

extern "C" const char *OLIBCSzListGet(const SzList *list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    // A gap slot returns the placeholder, which reads as "".
    return list->items[index];
}

extern "C" int OLIBCSzListFind(const SzList *list, const char *str) {
    // A case-ordered list is refused; byte-ordered lists use binary search and unsorted ones a
    // linear scan.
    if (list == nullptr || str == nullptr || list->order == OLIBC_SZLIST_ORDER_CASE) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (list->order == OLIBC_SZLIST_ORDER_BYTES) {
        int pos = 0;
        // With duplicates, the result is the index of some equal item, not necessarily the first.
        return SortedSearch(list, list->order, str, &pos) ? pos : -1;
    }
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        // Gap slots are skipped, so searching for "" finds only a stored empty string; the first
        // match wins.
        if (!IsPlaceholder(list, item) && strcmp(item, str) == 0) return i;
    }
    return -1;
}

extern "C" int OLIBCSzListCaseFind(const SzList *list, const char *str) {
    // Mirrors Find: byte-ordered lists are refused, and case-ordered ones are searched by binary
    // search.
    if (list == nullptr || str == nullptr || list->order == OLIBC_SZLIST_ORDER_BYTES) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (list->order == OLIBC_SZLIST_ORDER_CASE) {
        int pos = 0;
        return SortedSearch(list, list->order, str, &pos) ? pos : -1;
    }
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        // A failed comparison (-2) counts as unequal.
        if (!IsPlaceholder(list, item) && OLIBCUtf8StrCaseCmp(item, str) == 0) return i;
    }
    return -1;
}
