// String hash: a string-to-string map kept in one heap block.
//
// The block holds the header, the slot array (key and value pointers) and a string area in
// which keys and values are stored upward. Keys hash as the sum of their bytes read as
// little-endian 32-bit words (the last one zero-padded), modulo the slot count; collisions
// probe linearly upward with wrap-around. A removed slot keeps its value pointer and a null
// key, so it does not end a search. When fewer than a quarter of the slots are free the
// table grows to 4 x slots - 5 slots (31, 119, 471, ...); growing or running out of string
// space rebuilds the block, which moves it.
#pragma once

#include <stdint.h>

#include "lib/core/sz_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SzHashSlot {
    char *key;  // null: empty (value null) or removed (value set)
    char *value;
} SzHashSlot;

typedef struct SzHash {
    int32_t strsize;    // bytes of the string area
    int32_t strfree;    // bytes of the string area still free
    int32_t slots;      // number of slots
    int32_t count;      // number of keys stored
    char *strtop;       // next free byte of the string area
    SzHashSlot slot[];  // `slots` slots, then the string area
} SzHash;

enum { OLIBC_SZHASH_SLOTS = 31, OLIBC_SZHASH_MIN_STRSIZE = 512 };

// OLIBCSzHashAllocEx(31, max(size, 512)).
[[nodiscard]] SzHash *OLIBCSzHashAlloc(int size);
// A new empty hash; null with OERR_NOMEM (OERR_PARAM for a slot count below 1 or a
// negative string size).
[[nodiscard]] SzHash *OLIBCSzHashAllocEx(int slots, int strsize);
void OLIBCSzHashFree(SzHash *hash);
// The stored value, or null when the key is absent or an argument is null.
const char *OLIBCSzHashGetValue(const SzHash *hash, const char *key);
// Stores copies of key and value, replacing an earlier value of the key. Returns the
// key's slot index, or -1 (null arguments set no error state; a failed rebuild sets
// OERR_NOMEM and leaves the hash unchanged). *hash is updated when the block moves.
[[nodiscard]] int OLIBCSzHashSetValue(SzHash **hash, const char *key, const char *value);
// Marks the key's slot removed; returns the value (still in the block), or null.
const char *OLIBCSzHashRemoveKey(SzHash *hash, const char *key);
// Number of keys; each is appended to *list (slot order) when list is not null. -1 on
// failure.
[[nodiscard]] int OLIBCSzHashEnumKey(const SzHash *hash, SzList **list);

#ifdef __cplusplus
}
#endif
