/*
 * Tests the string hash through its C calls, also reading header fields directly to check slot
 * counts, string-area accounting and where keys land. Each test allocates and frees its own hash,
 * and slot indices returned by OLIBCSzHashSetValue are compared with home slots worked out by
 * hand.
 */
#include "lib/core/sz_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/core/error.h"

namespace {

// Copies the list's item strings into a vector so a whole list can be compared in one expectation.
std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i]);
    return out;
}

// Sizes below 512 are raised to 512 and larger ones kept; strtop starts right after the last of
// the 31 slots, where the string area begins.
TEST(SzHash, AllocUses31SlotsAndAtLeast512Bytes) {
    SzHash *hash = OLIBCSzHashAlloc(0);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->slots, 31);
    EXPECT_EQ(hash->strsize, 512);
    EXPECT_EQ(hash->strfree, 512);
    EXPECT_EQ(hash->count, 0);
    EXPECT_EQ(hash->strtop, reinterpret_cast<char *>(&hash->slot[31]));
    OLIBCSzHashFree(hash);
    hash = OLIBCSzHashAlloc(2000);
    EXPECT_EQ(hash->strsize, 2000);
    OLIBCSzHashFree(hash);
    // The error state is cleared first so the OERR_PARAM seen can only come from the zero-slot
    // call.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzHashAllocEx(0, 10), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
}

// Each key goes into a fresh table, so its home slot is free and the index returned is the word
// sum modulo 31: "abcde" adds the word of its first four bytes to 0x65 from its zero-padded tail,
// and the eight 0xff bytes give two words of 0xffffffff whose sum wraps to 0xfffffffe in 32 bits.
TEST(SzHash, KeyGoesToTheSlotOfItsWordSum) {
    struct Case {
        const char *key;
        uint32_t sum;
    } const cases[] = {
        {"", 0},
        {"a", 0x61},
        {"abcd", 0x64636261u},
        {"abcde", 0x64636261u + 0x65},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 0xfffffffeu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        SzHash *hash = OLIBCSzHashAlloc(0);
        EXPECT_EQ(OLIBCSzHashSetValue(&hash, c.key, "v"), static_cast<int>(c.sum % 31));
        OLIBCSzHashFree(hash);
    }
}

// "2nd" needs 4 bytes where "first" holds 6, so it is written over the old value; the longer value
// is stored anew for the same slot and count stays 1.
TEST(SzHash, SecondSetOfAKeyReplacesItsValue) {
    SzHash *hash = OLIBCSzHashAlloc(0);
    const int slot = OLIBCSzHashSetValue(&hash, "key", "first");
    ASSERT_GE(slot, 0);
    const int32_t used = hash->strsize - hash->strfree;
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "key", "2nd"), slot);
    EXPECT_EQ(hash->strsize - hash->strfree, used);  // shorter: overwritten in place
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "key"), "2nd");
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "key", "a longer value"), slot);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "key"), "a longer value");
    EXPECT_EQ(hash->count, 1);
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "other"), nullptr);
    OLIBCSzHashFree(hash);
}

// Growth is checked before each insert: with 31 slots the free share first falls below a quarter
// at i = 24 (7 of 31 free), giving 4 x 31 - 5 = 119 slots; at i = 90 only 29 of 119 are free,
// giving 471.
TEST(SzHash, HundredKeysGrowThroughThreeSlotCounts) {
    SzHash *hash = OLIBCSzHashAlloc(0);
    std::vector<int> slots_seen{hash->slots};
    for (int i = 0; i < 100; ++i) {
        const std::string key = "key" + std::to_string(i);
        const std::string value = "value" + std::to_string(i);
        ASSERT_GE(OLIBCSzHashSetValue(&hash, key.c_str(), value.c_str()), 0) << key;
        if (hash->slots != slots_seen.back()) {
            slots_seen.push_back(hash->slots);
            // Growth happens once fewer than a quarter of the slots were free.
            EXPECT_TRUE(i == 24 || i == 90) << i;
        }
    }
    EXPECT_EQ(slots_seen, (std::vector<int>{31, 119, 471}));
    EXPECT_EQ(hash->count, 100);
    for (int i = 0; i < 100; ++i) {
        const std::string key = "key" + std::to_string(i);
        EXPECT_EQ(OLIBCSzHashGetValue(hash, key.c_str()), "value" + std::to_string(i));
    }
    SzList *list = OLIBCSzListAlloc(0);
    EXPECT_EQ(OLIBCSzHashEnumKey(hash, &list), 100);
    EXPECT_EQ(list->count, 100);
    EXPECT_EQ(OLIBCSzHashEnumKey(hash, nullptr), 100);
    OLIBCSzListFree(list);
    OLIBCSzHashFree(hash);
}

// The 3001-byte value cannot fit the 512-byte string area, so the block is rebuilt with a larger
// area; with one key stored the slot count stays 31.
TEST(SzHash, LongValuesRebuildTheStringArea) {
    SzHash *hash = OLIBCSzHashAlloc(0);
    const std::string big(3000, 'v');
    ASSERT_GE(OLIBCSzHashSetValue(&hash, "a", "1"), 0);
    ASSERT_GE(OLIBCSzHashSetValue(&hash, "big", big.c_str()), 0);
    EXPECT_GE(hash->strsize, 3000);
    EXPECT_EQ(hash->slots, 31);
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "big"), big);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "a"), "1");
    // A key or value taken from the hash itself survives the rebuild it causes.
    ASSERT_GE(OLIBCSzHashSetValue(&hash, OLIBCSzHashGetValue(hash, "big"), "x"), 0);
    // The key just set was the stored value's own address inside the block; it is now found
    // through an outside copy of the same bytes.
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, big.c_str()), "x");
    OLIBCSzHashFree(hash);
}

TEST(SzHash, RemovedSlotsDoNotEndASearch) {
    // "a" (97), "#" (35) and "B" (66) all hash to slot 4 of 31.
    SzHash *hash = OLIBCSzHashAlloc(0);
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "a", "1"), 4);
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "#", "2"), 5);
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "B", "3"), 6);
    EXPECT_STREQ(OLIBCSzHashRemoveKey(hash, "a"), "1");
    EXPECT_EQ(hash->count, 2);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "#"), "2");
    // Removed "a" is not found: the search passes removed slot 4 and the live slots 5 and 6, then
    // stops at empty slot 7.
    EXPECT_EQ(OLIBCSzHashRemoveKey(hash, "a"), nullptr);
    EXPECT_STREQ(OLIBCSzHashRemoveKey(hash, "#"), "2");
    // "B" sits behind a removed slot: setting it again must find it there, not store a
    // second copy in the freed slot.
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "B", "4"), 6);
    EXPECT_EQ(hash->count, 1);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "B"), "4");
    // A new key reuses the first removed slot after its home.
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "\x04", "5"), 5);
    // The key of byte value 4 has home 4; FindSlot skipped the removed home slot, took removed
    // slot 5 and stopped at empty slot 7, so enumeration in slot order gives it before "B".
    SzList *list = OLIBCSzListAlloc(0);
    EXPECT_EQ(OLIBCSzHashEnumKey(hash, &list), 2);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"\x04", "B"}));
    OLIBCSzListFree(list);
    OLIBCSzHashFree(hash);
}

// Null hash or key gives -1 or null and leaves the hash empty; freeing null is free(nullptr),
// which does nothing.
TEST(SzHash, NullArgumentsFail) {
    SzHash *hash = OLIBCSzHashAlloc(0);
    SzHash *null_hash = nullptr;
    EXPECT_EQ(OLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(OLIBCSzHashSetValue(&null_hash, "k", "v"), -1);
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, nullptr, "v"), -1);
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "k", nullptr), -1);
    EXPECT_EQ(OLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(OLIBCSzHashGetValue(hash, nullptr), nullptr);
    EXPECT_EQ(OLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
    EXPECT_EQ(OLIBCSzHashRemoveKey(hash, nullptr), nullptr);
    EXPECT_EQ(OLIBCSzHashEnumKey(nullptr, nullptr), -1);
    EXPECT_EQ(OLIBCSzHashEnumKey(hash, nullptr), 0);
    EXPECT_EQ(hash->count, 0);
    OLIBCSzHashFree(hash);
    OLIBCSzHashFree(nullptr);
}

// With one slot the rule 4 x slots - 5 gives -1, so the one-more-slot fallback applies and the
// table grows 1, 2, 3, then 7; the zero-byte string area is rebuilt with room as pairs arrive.
TEST(SzHash, TinySlotCountsStillGrow) {
    SzHash *hash = OLIBCSzHashAllocEx(1, 0);
    ASSERT_NE(hash, nullptr);
    for (int i = 0; i < 20; ++i) {
        const std::string key = std::to_string(i);
        ASSERT_GE(OLIBCSzHashSetValue(&hash, key.c_str(), key.c_str()), 0) << i;
    }
    for (int i = 0; i < 20; ++i) {
        const std::string key = std::to_string(i);
        EXPECT_EQ(OLIBCSzHashGetValue(hash, key.c_str()), key);
    }
    OLIBCSzHashFree(hash);
    // One slot, its key removed: the removed home slot is the only one left.
    hash = OLIBCSzHashAllocEx(1, 64);
    ASSERT_EQ(OLIBCSzHashSetValue(&hash, "a", "1"), 0);
    ASSERT_NE(OLIBCSzHashRemoveKey(hash, "a"), nullptr);
    // FindSlot finds nothing, since the only slot is the removed home one and the probe wraps back
    // to it; the forced rebuild clears it, so "b" lands in slot 0 and "a" is gone.
    EXPECT_EQ(OLIBCSzHashSetValue(&hash, "b", "2"), 0);
    EXPECT_STREQ(OLIBCSzHashGetValue(hash, "b"), "2");
    EXPECT_EQ(OLIBCSzHashGetValue(hash, "a"), nullptr);
    OLIBCSzHashFree(hash);
}

}  // namespace
