// Case-insensitive comparison and upper-casing of UTF-8 and UTF-16 text through ICU's
// root locale. The collator is opened once and kept for the life of the process.
#include <stdlib.h>
#include <string.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <memory>
#include <mutex>

#include "lib/core/error.h"
#include "lib/core/owned.h"
#include "lib/core/text.h"

namespace {

using U16Buffer = orva::MallocPtr<UChar>;

// malloc'd rather than new'd: an allocation failure must become OERR_NOMEM, not an
// exception crossing the C interface.
UChar *AllocUnits(size_t units) { return static_cast<UChar *>(malloc(units * sizeof(UChar))); }

// UTF-8 to a heap UTF-16 buffer; null with the state set. *len receives the units.
UChar *ToUtf16(const char *src, int32_t *len, int32_t *capacity) {
    const size_t bytes = strlen(src);
    // Keeps bytes * 2 + 1 within int32_t.
    if (bytes > static_cast<size_t>((INT32_MAX - 1) / 2)) {
        OLIBC_ERR_SET(OERR_CONVERT);
        return nullptr;
    }
    *capacity = static_cast<int32_t>(bytes) * 2 + 1;
    // A UTF-16 text never has more units than its UTF-8 source has bytes. The doubled capacity is
    // reused by UpperUtf16 for the upper-cased buffer, leaving room for mappings that lengthen the
    // text.
    U16Buffer out(AllocUnits(static_cast<size_t>(*capacity)));
    if (!out) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.get(), *capacity, len, src, static_cast<int32_t>(bytes), &status);
    // A length reaching the capacity would leave the text without a NUL. OLIBCUtf16StrUpper reads
    // the text up to its NUL.
    if (U_FAILURE(status) || *len >= *capacity) {
        OLIBC_ERR_SET(OERR_CONVERT);
        return nullptr;
    }
    return out.release();
}

// UTF-8 to upper-cased UTF-16 in a heap buffer; null with the state set.
UChar *UpperUtf16(const char *src, int32_t *len) {
    int32_t units = 0;
    int32_t capacity = 0;
    U16Buffer text(ToUtf16(src, &units, &capacity));
    if (!text) return nullptr;
    // Held as a raw pointer because OLIBCUtf16StrUpper may realloc it and replace it through its
    // address.
    char16_t *upper = AllocUnits(static_cast<size_t>(capacity));
    if (upper == nullptr) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    const int n = OLIBCUtf16StrUpper(text.get(), &upper, capacity);
    if (n < 0) {
        free(upper);
        return nullptr;
    }
    *len = n;
    return upper;
}

// Guards the lazy opening, so concurrent first calls open a single collator.
std::mutex g_collator_mutex;
UCollator *g_collator = nullptr;

}  // namespace

extern "C" UCollator *OLIBCUnicodeOpenCollator(void) {
    std::lock_guard<std::mutex> lock(g_collator_mutex);
    if (g_collator == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UCollator *collator = ucol_open("", &status);
        // A failed open leaves g_collator null, so the next call tries again. A collator returned
        // together with a failure status is closed first.
        if (U_FAILURE(status) || collator == nullptr) {
            if (collator != nullptr) ucol_close(collator);
            OLIBC_ERR_SET(OERR_OPEN);
            return nullptr;
        }
        g_collator = collator;
    }
    return g_collator;
}

extern "C" int OLIBCUtf8StrCaseCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -2;
    }
    UCollator *collator = OLIBCUnicodeOpenCollator();
    if (collator == nullptr) return -2;
    int32_t alen = 0;
    int32_t blen = 0;
    U16Buffer ua(UpperUtf16(a, &alen));
    if (!ua) return -2;
    U16Buffer ub(UpperUtf16(b, &blen));
    if (!ub) return -2;
    // Both strings are upper-cased before collation, which makes the comparison ignore case. Any
    // other result, including UCOL_EQUAL, maps to 0.
    switch (ucol_strcoll(collator, ua.get(), alen, ub.get(), blen)) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}

extern "C" int OLIBCUtf16StrUpper(const char16_t *src, char16_t **dst, int capacity) {
    if (src == nullptr || dst == nullptr || *dst == nullptr || capacity <= 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The source length -1 means NUL-terminated. The returned length is the full result length
    // even when the result does not fit.
    int32_t len = u_strToUpper(*dst, capacity, src, -1, "", &status);
    // A result that fills the buffer exactly has no terminator: it did not fit either.
    if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING) {
        if (len >= INT32_MAX) {
            OLIBC_ERR_SET(OERR_CONVERT);
            return -1;
        }
        auto *grown = static_cast<char16_t *>(
            realloc(*dst, (static_cast<size_t>(len) + 1) * sizeof(char16_t)));
        if (grown == nullptr) {
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        *dst = grown;
        status = U_ZERO_ERROR;
        len = u_strToUpper(*dst, len + 1, src, -1, "", &status);
    }
    // After the retry, a missing terminator still counts as a failure.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
        OLIBC_ERR_SET(OERR_CONVERT);
        return -1;
    }
    return len;
}

extern "C" int OLIBCUtf8StrUpper(const char *src, char *dst, int size) {
    if (src == nullptr || size < 0 || (size > 0 && dst == nullptr)) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (*src == '\0') {
        if (size != 0) *dst = '\0';
        return 0;
    }
    int32_t units = 0;
    U16Buffer upper(UpperUtf16(src, &units));
    if (!upper) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t bytes = 0;
    // Preflight with no buffer: U_BUFFER_OVERFLOW_ERROR is the expected status here, and bytes
    // receives the needed length.
    u_strToUTF8(nullptr, 0, &bytes, upper.get(), units, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        OLIBC_ERR_SET(OERR_CONVERT);
        return -1;
    }
    orva::MallocPtr<char> out(static_cast<char *>(malloc(static_cast<size_t>(bytes) + 1)));
    if (!out) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return -1;
    }
    status = U_ZERO_ERROR;
    u_strToUTF8(out.get(), bytes + 1, &bytes, upper.get(), units, &status);
    if (U_FAILURE(status)) {
        OLIBC_ERR_SET(OERR_CONVERT);
        return -1;
    }
    if (size != 0) {
        // With no room for the terminator, dst gets the empty string but the full length is still
        // returned. For example, "abcdefgh" with size 8 returns 8.
        if (bytes >= size) {
            *dst = '\0';
        } else {
            memcpy(dst, out.get(), static_cast<size_t>(bytes) + 1);
        }
    }
    return bytes;
}
