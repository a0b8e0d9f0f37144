// Shared pieces of the string-list families: block layout arithmetic and the comparisons
// of the sorted orders. Not part of the public interface.
#pragma once

#include <stddef.h>

#include "lib/core/sz_list.h"

namespace orva::szlist {

inline constexpr size_t kHeader = offsetof(SzList, items);

inline bool IsPlaceholder(const SzList *list, const char *item) { return item == list->empty; }

// Copies str (len bytes and its terminator) to just below top and returns the copy. An
// empty string stored first would land on the placeholder byte and be taken for a
// placeholder, so it gets one byte more. *used receives the bytes taken.
char *StoreString(SzList *list, const char *str, size_t len, size_t *used);

// Bytes StoreString will take for a string of len bytes in the list as it is now.
inline size_t StringCost(const SzList *list, size_t len) {
    return len == 0 && list->top == list->empty + 1 ? 2 : len + 1;
}

// Sets up the header of a fresh block of `size` bytes with no items.
void InitBlock(SzList *list, int32_t size);

// Comparison of an order: <0, 0, >0, or kCompareError for a failed UTF-8 comparison.
inline constexpr int kCompareError = -2;
int CompareForOrder(int order, const char *a, const char *b);

// Binary search of a sorted list. Returns true with *pos the index of an equal item, or
// false with *pos the insert position (a comparison error ends the search at low).
bool SortedSearch(const SzList *list, int order, const char *str, int *pos);

}  // namespace orva::szlist
