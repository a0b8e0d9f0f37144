// Union of two string lists.
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/list_internal.h"
#include "lib/core/sz_list.h"

using orva::szlist::IsPlaceholder;

namespace {

bool Contains(const SzList *list, const char *str) {
    for (int i = 0; i < list->count; ++i) {
        const char *item = list->items[i];
        if (!IsPlaceholder(list, item) && strcmp(item, str) == 0) return true;
    }
    return false;
}

// Pushes every item of `from` (placeholders skipped) not yet in *to, each once.
bool AddNew(SzList **to, const SzList *from) {
    for (int i = 0; i < from->count; ++i) {
        const char *item = from->items[i];
        if (IsPlaceholder(from, item) || Contains(*to, item)) continue;
        if (OLIBCSzListPush(to, item) < 0) return false;
    }
    return true;
}

}  // namespace

extern "C" SzList *OLIBCSzListOr(SzList **listp, const SzList *other, int flags) {
    if (listp == nullptr || *listp == nullptr || other == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    SzList *list = *listp;
    if (list->order != 0 && other->order != 0 && list->order != other->order) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    // Sorted lists need no special path: a push into one lands at its sorted position, and
    // the membership test by byte comparison is what every order keeps unique.
    if ((flags & OLIBC_SZLIST_OR_COPY) == 0) {
        OLIBCSzListCompact(list);
        const bool ok = AddNew(listp, other);
        return ok ? *listp : nullptr;
    }
    const long long used = static_cast<long long>(list->size - list->free) +
                           static_cast<long long>(other->size - other->free);
    if (used > INT32_MAX) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    SzList *result = OLIBCSzListAlloc(static_cast<int>(used));
    if (result == nullptr) return nullptr;
    result->order = list->order != 0 ? list->order : other->order;
    if (!AddNew(&result, list) || !AddNew(&result, other)) {
        OLIBCSzListFree(result);
        return nullptr;
    }
    return result;
}
