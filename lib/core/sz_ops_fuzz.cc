// Fuzzes sequences of string-list and string-hash operations against plain C++ models.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/core/sz_hash.h"
#include "lib/core/sz_list.h"

namespace {

// Reads the fuzzer bytes strictly in order. Once they run out, Byte keeps returning 0 without
// advancing, so an operation can always draw its arguments without its own bounds checks.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // A short string: a length byte, then up to that many bytes (no NUL).
    std::string Str() {
        // The length is 0 to 23 and may come out shorter when the input ends first. A NUL byte
        // becomes 'z', so c_str() passed to the C functions has the same length as the std::string
        // the model keeps. For example, bytes 3, 'a', 0, 'b' give "azb".
        const size_t len = Byte() % 24;
        std::string s;
        for (size_t i = 0; i < len && !empty(); ++i) {
            const char c = static_cast<char>(Byte());
            s.push_back(c == '\0' ? 'z' : c);
        }
        return s;
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// Aborts rather than asserting, so a mismatch is reported as a crash even in builds that define
// NDEBUG.
void Check(bool ok) {
    if (!ok) abort();
}

// placeholder marks a slot created by inserting past the end; such a slot must point at the list's
// shared empty string rather than at its own copy.
struct Item {
    std::string text;
    bool placeholder;
};

// Checks the list's layout against the model after every operation. Pointers sit at the start of
// the block, strings lie between top and the end of the block, and the gap between them must equal
// free. The last byte of the block is the shared empty string. An item equal to "" that was
// pushed, not padded, must still have its own storage.
void CheckList(const SzList *list, const std::vector<Item> &model) {
    Check(list->count == static_cast<int>(model.size()));
    const char *base = reinterpret_cast<const char *>(list);
    const char *array_end = reinterpret_cast<const char *>(&list->items[list->count]);
    Check(list->free == list->top - array_end);
    Check(list->empty == base + list->size - 1 && *list->empty == '\0');
    for (size_t i = 0; i < model.size(); ++i) {
        const char *item = list->items[i];
        Check((item == list->empty) == model[i].placeholder);
        if (item != list->empty) Check(item >= list->top && item < base + list->size);
        Check(model[i].text == item);
    }
}

// Returns the first non-placeholder slot with equal text, or -1. Placeholders are skipped, so
// looking up "" does not match a padded slot.
int ModelFind(const std::vector<Item> &model, const std::string &s) {
    for (size_t i = 0; i < model.size(); ++i)
        if (!model[i].placeholder && model[i].text == s) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The first byte sets the list's initial size (0 to 1020). The next two bytes set the hash's two
// allocation arguments, the first kept between 1 and 40. The loop runs at most 399 operations.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    SzList *list = OLIBCSzListAlloc(in.Byte() * 4);
    std::vector<Item> model;
    SzHash *hash = OLIBCSzHashAllocEx(1 + in.Byte() % 40, in.Byte());
    std::map<std::string, std::string> hmodel;
    int ops = 0;
    while (!in.empty() && ++ops < 400) {
        const uint8_t op = in.Byte() % 14;
        switch (op) {
            case 0: {
                const std::string s = in.Str();
                // Push returns the new item's index, which is the old count.
                Check(OLIBCSzListPush(&list, s.c_str()) == static_cast<int>(model.size()));
                model.push_back({s, false});
                break;
            }
            case 1: {
                const int index = in.Byte() % 48;
                const std::string s = in.Str();
                // Insert accepts an index beyond the end and returns it. For example, with two
                // items and index 5, slots 2 to 4 become placeholders, s goes to slot 5, and the
                // count becomes 6.
                Check(OLIBCSzListInsert(&list, index, s.c_str()) == index);
                if (index < static_cast<int>(model.size())) {
                    model.insert(model.begin() + index, {s, false});
                } else {
                    model.resize(index, {"", true});
                    model.push_back({s, false});
                }
                break;
            }
            case 2: {
                const int index = in.Byte() % 48;
                // An out-of-range index must yield null and leave the list unchanged.
                const char *got = OLIBCSzListRemove(list, index);
                if (index < static_cast<int>(model.size())) {
                    Check(got != nullptr && model[index].text == got);
                    model.erase(model.begin() + index);
                } else {
                    Check(got == nullptr);
                }
                break;
            }
            case 3: {
                const std::string s = in.Str();
                Check(OLIBCSzListFind(list, s.c_str()) == ModelFind(model, s));
                break;
            }
            case 4:
                // Compaction drops the placeholder slots and keeps the order of the rest.
                OLIBCSzListCompact(list);
                model.erase(std::remove_if(model.begin(), model.end(),
                                           [](const Item &i) { return i.placeholder; }),
                            model.end());
                break;
            case 5: {
                if (list->size > (1 << 20)) break;  // keep memory bounded
                // Expand may return a different block, so list is replaced and the old pointer is
                // not used again.
                SzList *grown = OLIBCSzListExpand(list);
                Check(grown != nullptr);
                list = grown;
                break;
            }
            case 6: {
                // Re-insert an item of the list itself, possibly forcing growth.
                if (model.empty()) break;
                const int from = in.Byte() % static_cast<int>(model.size());
                const std::string copy = model[from].text;
                // The source string lies inside the list's own storage. The push must still copy
                // it correctly when it has to grow or move the block.
                Check(OLIBCSzListPush(&list, OLIBCSzListGet(list, from)) >= 0);
                model.push_back({copy, false});
                break;
            }
            case 7: {
                SzList *other = OLIBCSzListAlloc(0);
                const int n = in.Byte() % 6;
                std::vector<std::string> add;
                for (int i = 0; i < n; ++i) {
                    add.push_back(in.Str());
                    Check(OLIBCSzListPush(&other, add.back().c_str()) == i);
                }
                // The model of the union first drops placeholders. It then appends each new string
                // not already present, in order, so a string repeated within add is appended once.
                // Duplicates already in the list stay.
                SzList *result = OLIBCSzListOr(&list, other, 0);
                Check(result == list);
                model.erase(std::remove_if(model.begin(), model.end(),
                                           [](const Item &i) { return i.placeholder; }),
                            model.end());
                for (const std::string &s : add)
                    if (ModelFind(model, s) < 0) model.push_back({s, false});
                OLIBCSzListFree(other);
                break;
            }
            case 8: {
                char buf[64];
                // size is 1 to 64 and always fits buf. For example, items "ab" and "c" join to
                // "ab,c". With size 4 there is no room for the terminator, so the call must return
                // -1 and leave a shorter string in buf.
                const int size = 1 + in.Byte() % 64;
                std::string joined;
                for (size_t i = 0; i < model.size(); ++i) joined += (i ? "," : "") + model[i].text;
                const int r = OLIBCSzListDump2Str(list, ",", buf, size);
                if (joined.size() < static_cast<size_t>(size)) {
                    Check(r == static_cast<int>(joined.size()) && joined == buf);
                } else {
                    Check(r == -1 && strlen(buf) < static_cast<size_t>(size));
                }
                break;
            }
            case 9:
                OLIBCSzListReset(list);
                model.clear();
                break;
            case 10: {
                const std::string k = in.Str();
                const std::string v = in.Str();
                // Setting an existing key replaces its value, as map assignment does. hash may be
                // replaced through its address.
                Check(OLIBCSzHashSetValue(&hash, k.c_str(), v.c_str()) >= 0);
                hmodel[k] = v;
                break;
            }
            case 11: {
                const std::string k = in.Str();
                // The returned value is compared before the model entry is erased.
                const char *got = OLIBCSzHashRemoveKey(hash, k.c_str());
                auto it = hmodel.find(k);
                Check((got != nullptr) == (it != hmodel.end()));
                if (got != nullptr) Check(it->second == got);
                if (it != hmodel.end()) hmodel.erase(it);
                break;
            }
            case 12: {
                const std::string k = in.Str();
                const char *got = OLIBCSzHashGetValue(hash, k.c_str());
                auto it = hmodel.find(k);
                Check((got != nullptr) == (it != hmodel.end()));
                if (got != nullptr) Check(it->second == got);
                break;
            }
            case 13: {
                SzList *keys = OLIBCSzListAlloc(0);
                // Keys are appended in the hash's own order, so both sides are sorted before
                // comparing. The map's keys are already sorted.
                Check(OLIBCSzHashEnumKey(hash, &keys) == static_cast<int>(hmodel.size()));
                std::vector<std::string> got;
                for (int i = 0; i < keys->count; ++i) got.emplace_back(keys->items[i]);
                std::sort(got.begin(), got.end());
                std::vector<std::string> want;
                for (const auto &kv : hmodel) want.push_back(kv.first);
                Check(got == want);
                OLIBCSzListFree(keys);
                break;
            }
        }
        // Every operation, including ones that fail or are skipped, is followed by the full layout
        // check and a check of the hash count.
        CheckList(list, model);
        Check(hash->count == static_cast<int>(hmodel.size()));
    }
    OLIBCSzListFree(list);
    OLIBCSzHashFree(hash);
    return 0;
}
