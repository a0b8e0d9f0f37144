/*
 * Tests the string list through its C calls and checks the block layout by reading header fields:
 * expected free counts assume a 32-byte header, 8-byte item pointers and each string's bytes with
 * its terminator. Tests that grow a list pass the address of the list pointer and then use the
 * updated pointer, and error codes are checked after clearing the error state so a stale code
 * cannot pass.
 */
#include "lib/core/sz_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/core/error.h"

namespace {

// Copies the item strings into a vector for whole-list comparison; placeholders read as empty
// strings since they point at a NUL byte.
std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) out.emplace_back(list->items[i]);
    return out;
}

// Builds an insertion-order list by pushing each string; a push may move the block, so the final
// pointer is returned.
SzList *Make(std::initializer_list<const char *> items) {
    SzList *list = OLIBCSzListAlloc(0);
    for (const char *s : items) EXPECT_GE(OLIBCSzListPush(&list, s), 0);
    return list;
}

// Four int32 fields and two pointers: the offset at which the item array begins with 8-byte
// pointers.
constexpr int kHeader = 32;

// Sizes below 512 are raised to 512; the placeholder is the block's last byte, offset 511, and
// holds NUL.
TEST(SzList, AllocRaisesSmallSizesTo512) {
    for (int size : {0, 100, 511}) {
        SCOPED_TRACE(size);
        SzList *list = OLIBCSzListAlloc(size);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size, 512);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->free, 512 - kHeader);
        EXPECT_EQ(list->order, 0);
        EXPECT_EQ(list->empty, reinterpret_cast<char *>(list) + 511);
        EXPECT_EQ(*list->empty, '\0');
        OLIBCSzListFree(list);
    }
    SzList *big = OLIBCSzListAlloc(4096);
    EXPECT_EQ(big->size, 4096);
    OLIBCSzListFree(big);
}

// "abc" costs 4 string bytes and one 8-byte pointer: 512 - 32 - 12 = 468 free.
TEST(SzList, PushAccountsBytesAndSharesTheLastByte) {
    SzList *list = OLIBCSzListAlloc(0);
    ASSERT_EQ(OLIBCSzListPush(&list, "abc"), 0);
    EXPECT_EQ(list->free, 512 - kHeader - 4 - 8);
    // The first string's terminator is the placeholder byte.
    EXPECT_EQ(list->items[0] + 3, list->empty);
    OLIBCSzListFree(list);
}

// Each item is 20 characters plus NUL and costs 29 bytes with its pointer, about 29000 bytes in
// all, so the 512-byte block must move and list must end up pointing at the current block.
TEST(SzList, Push1000StringsGrowsAndUpdatesCallerPointer) {
    SzList *list = OLIBCSzListAlloc(512);
    SzList *const first = list;
    std::vector<std::string> want;
    for (int i = 0; i < 1000; ++i) {
        char s[21];
        snprintf(s, sizeof s, "item-%015d", i);
        want.emplace_back(s);
        ASSERT_EQ(OLIBCSzListPush(&list, s), i);
    }
    EXPECT_NE(list, first);
    EXPECT_GT(list->size, 512);
    EXPECT_EQ(list->count, 1000);
    EXPECT_EQ(Items(list), want);
    OLIBCSzListFree(list);
}

// Inserting at 3 into an empty list stores one copy of "x" (2 bytes) and four pointers; indices 0
// to 2 point at the shared placeholder and read as empty strings.
TEST(SzList, InsertPastTheEndFillsWithPlaceholders) {
    SzList *list = OLIBCSzListAlloc(0);
    ASSERT_EQ(OLIBCSzListInsert(&list, 3, "x"), 3);
    ASSERT_EQ(list->count, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->items[i], list->empty);
        EXPECT_STREQ(OLIBCSzListGet(list, i), "");
    }
    EXPECT_STREQ(OLIBCSzListGet(list, 3), "x");
    EXPECT_EQ(list->free, 512 - kHeader - 2 - 4 * 8);
    // Find skips placeholders by address, so "" is not found until a real empty string is pushed.
    EXPECT_EQ(OLIBCSzListFind(list, ""), -1);
    EXPECT_EQ(OLIBCSzListFind(list, "x"), 3);
    // An empty string pushed for real is found.
    ASSERT_EQ(OLIBCSzListPush(&list, ""), 4);
    EXPECT_EQ(OLIBCSzListFind(list, ""), 4);
    // Compact drops the three placeholders and keeps the pushed empty string, which has its own
    // address.
    OLIBCSzListCompact(list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"x", ""}));
    OLIBCSzListFree(list);
}

// The first empty string costs 2 bytes, not 1, and its address differs from the placeholder byte,
// so Find, Compact and Expand all treat it as a real item.
TEST(SzList, EmptyStringStoredFirstIsNoPlaceholder) {
    SzList *list = OLIBCSzListAlloc(0);
    ASSERT_EQ(OLIBCSzListPush(&list, ""), 0);
    EXPECT_NE(list->items[0], list->empty);
    EXPECT_EQ(list->free, 512 - kHeader - 2 - 8);
    EXPECT_EQ(OLIBCSzListFind(list, ""), 0);
    OLIBCSzListCompact(list);
    EXPECT_EQ(list->count, 1);
    SzList *grown = OLIBCSzListExpand(list);
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown->items[0], grown->empty);
    EXPECT_EQ(OLIBCSzListFind(grown, ""), 0);
    OLIBCSzListFree(grown);
}

// Inserting at 1 shifts "c" up; InsertFirst then shifts all three items.
TEST(SzList, InsertInTheMiddleShiftsItems) {
    SzList *list = Make({"a", "c"});
    ASSERT_EQ(OLIBCSzListInsert(&list, 1, "b"), 1);
    ASSERT_EQ(OLIBCSzListInsertFirst(&list, "0"), 0);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"0", "a", "b", "c"}));
    OLIBCSzListFree(list);
}

// Two 201-byte copies and their pointers leave 480 - 418 = 62 free bytes, too few for a third, so
// this push grows the block while its source string lies in the old one.
TEST(SzList, InsertOfOwnItemSurvivesGrowth) {
    SzList *list = OLIBCSzListAlloc(0);
    std::string longer(200, 'q');
    ASSERT_EQ(OLIBCSzListPush(&list, longer.c_str()), 0);
    ASSERT_EQ(OLIBCSzListPush(&list, longer.c_str()), 1);
    // The third copy does not fit: the source string lives in the block being replaced.
    ASSERT_EQ(OLIBCSzListPush(&list, OLIBCSzListGet(list, 0)), 2);
    EXPECT_EQ(Items(list), (std::vector<std::string>(3, longer)));
    OLIBCSzListFree(list);
}

// Per the header's contract, the failed insert must leave the caller's pointer and items as they
// were, with OERR_NOMEM set.
TEST(SzList, InsertTooLargeFailsAndKeepsTheList) {
    SzList *list = Make({"a"});
    SzList *before = list;
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListInsert(&list, 0x7fffffff, "b"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_NOMEM));
    EXPECT_EQ(list, before);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a"}));
    OLIBCSzListFree(list);
}

// Removal gives back only the 8-byte pointer; the string bytes stay in the block, so the returned
// pointer still reads "a".
TEST(SzList, RemoveReturnsItemAndKeepsItsBytes) {
    SzList *list = Make({"a", "b"});
    const int free_before = list->free;
    EXPECT_STREQ(OLIBCSzListRemove(list, 0), "a");
    EXPECT_EQ(Items(list), (std::vector<std::string>{"b"}));
    EXPECT_EQ(list->free, free_before + 8);
    EXPECT_STREQ(OLIBCSzListRemoveLast(list), "b");
    EXPECT_EQ(list->count, 0);
    // Removing from an empty list returns null and sets OERR_PARAM.
    EXPECT_EQ(OLIBCSzListRemoveFirst(list), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCSzListFree(list);
}

// After removing "bbbb" and inserting "d" at 4 the items are aaaa, cccc, two placeholders, d;
// Expand doubles 512 to 1024 and copies only live strings: 5 pointers plus 5 + 5 + 2 string bytes,
// placeholders taking none.
TEST(SzList, ExpandCompactsTheStringArea) {
    SzList *list = Make({"aaaa", "bbbb", "cccc"});
    (void)OLIBCSzListRemove(list, 1);
    ASSERT_EQ(OLIBCSzListInsert(&list, 4, "d"), 4);
    SzList *grown = OLIBCSzListExpand(list);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->size, 1024);
    EXPECT_EQ(grown->count, 5);
    EXPECT_EQ(grown->items[2], grown->empty);
    EXPECT_EQ(grown->items[3], grown->empty);
    EXPECT_EQ(grown->free, 1024 - kHeader - 5 * 8 - 5 - 5 - 2);
    EXPECT_STREQ(grown->items[1], "cccc");
    OLIBCSzListFree(grown);
}

// Reset returns free to 480 but keeps the byte order; resetting null is accepted.
TEST(SzList, ResetEmptiesAndKeepsOrder) {
    SzList *list = Make({"b", "a"});
    OLIBCSzListSort(list, OLIBC_SZLIST_ORDER_BYTES);
    OLIBCSzListReset(list);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->free, 512 - kHeader);
    EXPECT_EQ(list->order, OLIBC_SZLIST_ORDER_BYTES);
    OLIBCSzListReset(nullptr);
    OLIBCSzListFree(list);
}

// Indices -1, 1 and 5 all lie outside the single item at index 0.
TEST(SzList, GetOutsideTheItemsFailsWithParam) {
    SzList *list = Make({"a"});
    for (int index : {-1, 1, 5}) {
        SCOPED_TRACE(index);
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCSzListGet(list, index), nullptr);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    }
    OLIBCSzListFree(list);
}

// Each call runs while the array is initialised and only whether it failed is kept; the calls
// given &list fail without changing it, as the final check shows.
TEST(SzList, NullArgumentsFailWithParam) {
    SzList *list = Make({"a"});
    SzList *null_list = nullptr;
    struct Case {
        const char *what;
        bool failed;
    };
    char buf[8];
    const Case cases[] = {
        {"insert null pointer", OLIBCSzListInsert(nullptr, 0, "x") == -1},
        {"insert null list", OLIBCSzListInsert(&null_list, 0, "x") == -1},
        {"insert null string", OLIBCSzListInsert(&list, 0, nullptr) == -1},
        {"insert negative index", OLIBCSzListInsert(&list, -1, "x") == -1},
        {"push null list", OLIBCSzListPush(&null_list, "x") == -1},
        {"find null", OLIBCSzListFind(nullptr, "x") == -1},
        {"find null string", OLIBCSzListFind(list, nullptr) == -1},
        {"case find null", OLIBCSzListCaseFind(nullptr, "x") == -1},
        {"remove null", OLIBCSzListRemove(nullptr, 0) == nullptr},
        {"expand null", OLIBCSzListExpand(nullptr) == nullptr},
        {"dump null sep", OLIBCSzListDump2Str(list, nullptr, buf, 8) == -1},
        {"dump size 0", OLIBCSzListDump2Str(list, ",", buf, 0) == -1},
        {"or null other", OLIBCSzListOr(&list, nullptr, 0) == nullptr},
        {"or null list", OLIBCSzListOr(&null_list, list, 0) == nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.failed);
    }
    // The error state is cleared so the OERR_PARAM seen comes from this negative index.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListInsert(&list, -1, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a"}));
    OLIBCSzListFree(list);
}

// "a, b, c" is 7 characters and needs 8 bytes with its NUL; a 7-byte buffer fails with
// OERR_OUTPUT_SMALL and keeps "a, b", the items that fit.
TEST(SzList, Dump2StrJoinsIntoTheBuffer) {
    SzList *list = Make({"a", "b", "c"});
    char buf[16];
    EXPECT_EQ(OLIBCSzListDump2Str(list, ", ", buf, 8), 7);
    EXPECT_STREQ(buf, "a, b, c");
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListDump2Str(list, ", ", buf, 7), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_OUTPUT_SMALL));
    EXPECT_STREQ(buf, "a, b");
    EXPECT_EQ(OLIBCSzListDump2Str(list, "", buf, 16), 3);
    EXPECT_STREQ(buf, "abc");
    // The buffer is first filled with 'x' to show that an empty list still yields a zero-filled,
    // empty string; a null buffer then fails with OERR_PARAM.
    SzList *empty = OLIBCSzListAlloc(0);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OLIBCSzListDump2Str(empty, ",", buf, 16), 0);
    EXPECT_STREQ(buf, "");
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListDump2Str(empty, ",", nullptr, 16), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCSzListFree(empty);
    OLIBCSzListFree(list);
}

// other holds b, c, c, a placeholder and d; only c, once, and d are new, so the union is a, b, c,
// d, built in the first list.
TEST(SzList, OrInPlaceAddsNewItemsOnce) {
    SzList *list = Make({"a", "b"});
    SzList *other = Make({"b", "c", "c"});
    ASSERT_EQ(OLIBCSzListInsert(&other, 4, "d"), 4);  // placeholder at 3 is skipped
    SzList *result = OLIBCSzListOr(&list, other, 0);
    EXPECT_EQ(result, list);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c", "d"}));
    OLIBCSzListFree(other);
    OLIBCSzListFree(list);
}

// list starts with placeholders at 0 and 1 before "a", and the union lacks them; forty new items
// of about 22 bytes each with their pointers exceed the 512-byte block, so list must follow the
// moved block.
TEST(SzList, OrInPlaceCompactsAndFollowsAMovedBlock) {
    SzList *list = OLIBCSzListAlloc(0);
    ASSERT_EQ(OLIBCSzListInsert(&list, 2, "a"), 2);
    SzList *other = OLIBCSzListAlloc(0);
    std::vector<std::string> want{"a"};
    for (int i = 0; i < 40; ++i) {
        std::string s = "other-item-" + std::to_string(i);
        ASSERT_GE(OLIBCSzListPush(&other, s.c_str()), 0);
        want.push_back(s);
    }
    SzList *result = OLIBCSzListOr(&list, other, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result, list);
    EXPECT_EQ(Items(list), want);
    OLIBCSzListFree(other);
    OLIBCSzListFree(list);
}

// With OLIBC_SZLIST_OR_COPY the union is a new list and the first list keeps its two items.
TEST(SzList, OrCopyLeavesTheFirstListAlone) {
    SzList *list = Make({"a", "b"});
    SzList *other = Make({"b", "c", "c"});
    SzList *result = OLIBCSzListOr(&list, other, OLIBC_SZLIST_OR_COPY);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, list);
    EXPECT_EQ(Items(result), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b"}));
    OLIBCSzListFree(result);
    OLIBCSzListFree(other);
    OLIBCSzListFree(list);
}

// A list sorted by bytes and one sorted ignoring case are not joined: null with OERR_PARAM.
TEST(SzList, OrOfDifferentSortedOrdersFails) {
    SzList *list = Make({"a"});
    SzList *other = Make({"b"});
    OLIBCSzListSort(list, OLIBC_SZLIST_ORDER_BYTES);
    OLIBCSzListSort(other, OLIBC_SZLIST_ORDER_CASE);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListOr(&list, other, 0), nullptr);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCSzListFree(other);
    OLIBCSzListFree(list);
}

// Inserting "kiwi" at 5 into three items leaves placeholders at 3 and 4, yet the sorted result has
// four items, so sorting dropped them; once sorted, the index given to Insert is ignored: "grape"
// lands at 2 and a pushed "banana" at 1.
TEST(SzList, SortByBytesKeepsLaterInsertsSorted) {
    SzList *list = Make({"pear", "apple", "fig"});
    ASSERT_EQ(OLIBCSzListInsert(&list, 5, "kiwi"), 5);
    OLIBCSzListSort(list, OLIBC_SZLIST_ORDER_BYTES);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"apple", "fig", "kiwi", "pear"}));
    EXPECT_EQ(OLIBCSzListInsert(&list, 0, "grape"), 2);
    EXPECT_EQ(OLIBCSzListPush(&list, "banana"), 1);
    EXPECT_EQ(Items(list),
              (std::vector<std::string>{"apple", "banana", "fig", "grape", "kiwi", "pear"}));
    EXPECT_EQ(OLIBCSzListFind(list, "grape"), 3);
    EXPECT_EQ(OLIBCSzListFind(list, "melon"), -1);
    // A case-insensitive search on a byte-sorted list is refused with OERR_PARAM instead of being
    // carried out.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListCaseFind(list, "FIG"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    // Already sorted: a second sort only records the order.
    OLIBCSzListSort(list, OLIBC_SZLIST_ORDER_BYTES);
    EXPECT_EQ(list->count, 6);
    OLIBCSzListFree(list);
}

// Ignoring case, "C" sorts after "b" and a pushed "Ab" goes between "a" and "b"; a byte search on
// this list is refused with OERR_PARAM.
TEST(SzList, SortIgnoringCase) {
    SzList *list = Make({"b", "C", "a"});
    OLIBCSzListSort(list, OLIBC_SZLIST_ORDER_CASE);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "C"}));
    EXPECT_EQ(OLIBCSzListCaseFind(list, "B"), 1);
    EXPECT_EQ(OLIBCSzListCaseFind(list, "d"), -1);
    EXPECT_EQ(OLIBCSzListPush(&list, "Ab"), 1);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCSzListFind(list, "a"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_PARAM));
    OLIBCSzListFree(list);
}

// Without a sort order CaseFind scans in insertion order; the 0xff byte, never valid in UTF-8,
// does not stop the search for an absent key.
TEST(SzList, CaseFindInInsertionOrder) {
    SzList *list = Make({"Alpha", "beta", "\xff"});
    EXPECT_EQ(OLIBCSzListCaseFind(list, "BETA"), 1);
    EXPECT_EQ(OLIBCSzListCaseFind(list, "alpha"), 0);
    EXPECT_EQ(OLIBCSzListCaseFind(list, "gamma"), -1);
    OLIBCSzListFree(list);
}

}  // namespace
