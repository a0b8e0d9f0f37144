// Sorting a string list into one of the sorted orders.
#include <algorithm>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"

using orva::szlist::CompareForOrder;

namespace {

void SortItems(SzList *list, int order) {
    OLIBCSzListCompact(list);
    // stable_sort stays within the range even if a failed UTF-8 comparison (counted as
    // "not less") makes the ordering inconsistent.
    std::stable_sort(list->items, list->items + list->count, [order](const char *a, const char *b) {
        return CompareForOrder(order, a, b) == -1;
    });
}

}  // namespace

extern "C" void OLIBCSzListSort(SzList *list, int order) {
    if (list == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return;
    }
    if (list->order == 0) {
        if (order & OLIBC_SZLIST_ORDER_BYTES) SortItems(list, OLIBC_SZLIST_ORDER_BYTES);
        if (order & OLIBC_SZLIST_ORDER_CASE) SortItems(list, OLIBC_SZLIST_ORDER_CASE);
    }
    list->order = order;
}
