// The string hash: one block of header, slots and string area.
#include "lib/core/sz_hash.h"

#include <stdlib.h>
#include <string.h>

#include "lib/core/error.h"
#include "lib/core/sz_list.h"

namespace {

char *StringArea(SzHash *hash) { return reinterpret_cast<char *>(&hash->slot[hash->slots]); }

uint32_t HashKey(const char *key) {
    uint32_t sum = 0;
    const size_t len = strlen(key);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        sum += static_cast<uint32_t>(static_cast<unsigned char>(key[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(key[i + 1])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(key[i + 2])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(key[i + 3])) << 24;
    }
    uint32_t last = 0;
    for (int shift = 0; i < len; ++i, shift += 8) {
        last |= static_cast<uint32_t>(static_cast<unsigned char>(key[i])) << shift;
    }
    return sum + last;
}

int Home(const SzHash *hash, const char *key) {
    return static_cast<int>(HashKey(key) % static_cast<uint32_t>(hash->slots));
}

// The slot holding key, or -1. Removed slots do not end the search.
int FindKey(const SzHash *hash, const char *key) {
    const int home = Home(hash, key);
    int i = home;
    do {
        const SzHashSlot &s = hash->slot[i];
        if (s.key != nullptr) {
            if (s.key[0] == key[0] && strcmp(s.key, key) == 0) return i;
        } else if (s.value == nullptr) {
            return -1;
        }
        i = (i + 1) % hash->slots;
    } while (i != home);
    return -1;
}

// The slot for key: the one holding it, else the first free slot of its probe sequence (a
// removed home slot excepted), or -1. The key is searched for past removed slots before a
// free one is chosen, so a key stored behind a removed slot is never stored a second time.
// One pass: long probe runs are the main cost of a full table.
int FindSlot(const SzHash *hash, const char *key, bool *present) {
    *present = false;
    const int home = Home(hash, key);
    int candidate = -1;
    int i = home;
    do {
        const SzHashSlot &s = hash->slot[i];
        if (s.key != nullptr) {
            if (s.key[0] == key[0] && strcmp(s.key, key) == 0) {
                *present = true;
                return i;
            }
        } else {
            if (candidate < 0 && !(i == home && s.value != nullptr)) candidate = i;
            if (s.value == nullptr) break;  // empty: the key is not stored further on
        }
        i = (i + 1) % hash->slots;
    } while (i != home);
    return candidate;
}

char *StoreString(SzHash *hash, const char *str, size_t n) {
    char *at = hash->strtop;
    memcpy(at, str, n);
    hash->strtop += n;
    hash->strfree -= static_cast<int32_t>(n);
    return at;
}

// Makes room for n more string bytes (and, through the growth rule, for one more key).
// Returns false, with the hash unchanged, when the rebuild fails.
// `rebuild` forces the rebuild even when there is room: it clears the removed slots.
bool MakeRoom(SzHash **hashp, size_t n, bool rebuild) {
    SzHash *hash = *hashp;
    long long slots = hash->slots;
    if (static_cast<double>(hash->slots - hash->count) / hash->slots < 0.25) {
        slots = 4LL * hash->slots - 5;
        // Tables of one or two slots would not grow by that rule.
        if (slots <= hash->slots) slots = hash->slots + 1LL;
    }
    const bool same_slots = slots == hash->slots;
    if (static_cast<unsigned long long>(hash->strfree) > n && same_slots && !rebuild) return true;
    long long strsize = hash->strsize;
    if (static_cast<unsigned long long>(hash->strfree) <= n) {
        const long long m =
            hash->count > 0 ? hash->strsize / hash->count : static_cast<long long>(n);
        strsize = hash->strsize + static_cast<long long>(n) + m * (hash->slots - hash->count);
    }
    if (slots > INT32_MAX || strsize > INT32_MAX) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return false;
    }
    SzHash *grown = OLIBCSzHashAllocEx(static_cast<int>(slots), static_cast<int>(strsize));
    if (grown == nullptr) return false;
    for (int i = 0; i < hash->slots; ++i) {
        const SzHashSlot &s = hash->slot[i];
        if (s.key == nullptr) continue;
        // Keys are unique and the new table has no removed slots: the first empty slot of
        // the probe sequence is the key's place, found without comparing keys.
        int at = Home(grown, s.key);
        while (grown->slot[at].key != nullptr) at = (at + 1) % grown->slots;
        grown->slot[at].key = StoreString(grown, s.key, strlen(s.key) + 1);
        grown->slot[at].value = StoreString(grown, s.value, strlen(s.value) + 1);
        grown->count += 1;
    }
    OLIBCSzHashFree(hash);
    *hashp = grown;
    return true;
}

}  // namespace

extern "C" SzHash *OLIBCSzHashAlloc(int size) {
    return OLIBCSzHashAllocEx(OLIBC_SZHASH_SLOTS,
                              size > OLIBC_SZHASH_MIN_STRSIZE ? size : OLIBC_SZHASH_MIN_STRSIZE);
}

extern "C" SzHash *OLIBCSzHashAllocEx(int slots, int strsize) {
    if (slots <= 0 || strsize < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    const size_t bytes = sizeof(SzHash) + sizeof(SzHashSlot) * static_cast<size_t>(slots) +
                         static_cast<size_t>(strsize);
    auto *hash = static_cast<SzHash *>(calloc(1, bytes));
    if (hash == nullptr) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    hash->strsize = strsize;
    hash->strfree = strsize;
    hash->slots = slots;
    hash->count = 0;
    hash->strtop = StringArea(hash);
    return hash;
}

extern "C" void OLIBCSzHashFree(SzHash *hash) { free(hash); }

extern "C" const char *OLIBCSzHashGetValue(const SzHash *hash, const char *key) {
    if (hash == nullptr || key == nullptr) return nullptr;
    const int at = FindKey(hash, key);
    return at >= 0 ? hash->slot[at].value : nullptr;
}

extern "C" int OLIBCSzHashSetValue(SzHash **hashp, const char *key, const char *value) {
    if (hashp == nullptr || *hashp == nullptr || key == nullptr || value == nullptr) return -1;
    bool present = false;
    // No slot: every slot but a removed home slot is taken (tables of a few slots). The
    // rebuild below clears removed slots and applies the growth rule.
    int at = FindSlot(*hashp, key, &present);
    const bool no_slot = at < 0;
    const size_t vlen = strlen(value) + 1;
    if (present) {
        SzHashSlot &s = (*hashp)->slot[at];
        if (vlen <= strlen(s.value) + 1) {
            memmove(s.value, value, vlen);
            return at;
        }
    }
    const size_t klen = strlen(key) + 1;
    const size_t need = present ? vlen : klen + vlen;
    // key or value may point into the block, which a rebuild frees.
    const char *base = reinterpret_cast<const char *>(*hashp);
    const char *end = (*hashp)->strtop;
    char *kcopy = nullptr;
    char *vcopy = nullptr;
    if ((key >= base && key < end) || (value >= base && value < end)) {
        kcopy = strdup(key);
        vcopy = strdup(value);
        if (kcopy == nullptr || vcopy == nullptr) {
            free(kcopy);
            free(vcopy);
            OLIBC_ERR_SET(OERR_NOMEM);
            return -1;
        }
        key = kcopy;
        value = vcopy;
    }
    int result = -1;
    SzHash *const before = *hashp;
    if (MakeRoom(hashp, need, no_slot)) {
        SzHash *hash = *hashp;
        if (hash != before) at = FindSlot(hash, key, &present);
        if (at >= 0) {
            if (!present) {
                hash->slot[at].key = StoreString(hash, key, klen);
                hash->count += 1;
            }
            hash->slot[at].value = StoreString(hash, value, vlen);
            result = at;
        }
    }
    free(kcopy);
    free(vcopy);
    return result;
}

extern "C" const char *OLIBCSzHashRemoveKey(SzHash *hash, const char *key) {
    if (hash == nullptr || key == nullptr) return nullptr;
    const int at = FindKey(hash, key);
    if (at < 0) return nullptr;
    hash->slot[at].key = nullptr;
    hash->count -= 1;
    return hash->slot[at].value;
}

extern "C" int OLIBCSzHashEnumKey(const SzHash *hash, SzList **list) {
    if (hash == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    int count = 0;
    for (int i = 0; i < hash->slots; ++i) {
        const char *key = hash->slot[i].key;
        if (key == nullptr) continue;
        if (list != nullptr && OLIBCSzListPush(list, key) < 0) return -1;
        ++count;
    }
    return count;
}
