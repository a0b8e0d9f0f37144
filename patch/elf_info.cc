// ELF headers of a patch's program, read defensively.
#include "patch/elf_info.h"

#include <string.h>

#include <optional>

namespace patch {
namespace {

// These are the ELF codes the reader looks for: the interpreter program-header type, the dynamic
// and version-needs section types, and the needed-object dynamic tag.
constexpr uint32_t kPtInterp = 3;
constexpr uint32_t kShtDynamic = 6;
constexpr uint32_t kShtVerneed = 0x6ffffffe;
constexpr int64_t kDtNeeded = 1;
// Bounds on what a well-formed program has; a file beyond them is read no further.
constexpr size_t kMaxEntries = 65536;

// Little-endian 64-bit ELF fields, each read only when it lies inside the file.
class Reader {
  public:
    // The Reader holds only a view, so the bytes must outlive it.
    explicit Reader(std::string_view file) : file_(file) {}
    // The field `field` bytes into what begins at `base`: a base from the file may be any
    // number, so the sum is never formed unless both lie inside the file (it cannot wrap).
    template <typename T>
    std::optional<T> At(uint64_t base, uint64_t field = 0) const {
        if (base > file_.size() || field > file_.size() - base) return std::nullopt;
        const uint64_t offset = base + field;
        // Example: in a 100-byte file, offset 96 leaves 4 bytes, so a uint16_t can be read but a
        // uint64_t gives nullopt.
        if (file_.size() - offset < sizeof(T)) return std::nullopt;
        T value{};
        memcpy(&value, file_.data() + offset, sizeof(T));
        return value;
    }
    // The NUL-terminated string at `offset` inside [begin, begin+size) of the file.
    std::optional<std::string> String(uint64_t begin, uint64_t size, uint64_t offset) const {
        // The table must lie wholly inside the file, and offset must lie inside the table. The
        // terminator is searched for only within the table, so a string running past its end is
        // refused. Example: with the table "ab\0c", offset 0 gives "ab" and offset 3 gives
        // nullopt.
        if (begin > file_.size() || size > file_.size() - begin || offset >= size)
            return std::nullopt;
        std::string_view table = file_.substr(begin, size);
        size_t end = table.find('\0', offset);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(table.substr(offset, end - offset));
    }
    size_t size() const { return file_.size(); }

  private:
    std::string_view file_;
};

// Holds the section-header fields the later passes use, copied out once. link indexes another
// section, here a string table, and info counts version-need entries.
struct Section {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
};

// Numbers of "GLIBC_2.36.1" (2, 36, 1); empty for any other name.
std::vector<unsigned long> GlibcNumbers(std::string_view name) {
    constexpr std::string_view kPrefix = "GLIBC_";
    std::vector<unsigned long> numbers;
    if (name.substr(0, kPrefix.size()) != kPrefix) return numbers;
    name.remove_prefix(kPrefix.size());
    unsigned long n = 0;
    bool digit = false;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            // Each number is capped before it is multiplied, so a long run of digits returns empty
            // instead of overflowing; n never exceeds 1000009.
            if (n > 100000) return {};
            n = n * 10 + static_cast<unsigned long>(c - '0');
            digit = true;
        } else if (c == '.' && digit) {
            numbers.push_back(n);
            n = 0;
            digit = false;
        } else {
            return {};
        }
    }
    // A trailing dot or a bare prefix leaves no final digit, so the result is empty.
    if (!digit) return {};
    numbers.push_back(n);
    return numbers;
}

}  // namespace

bool GlibcVersionLess(std::string_view a, std::string_view b) {
    // The vectors compare element by element and then by length, so {2,9} < {2,36} and {2,36} <
    // {2,36,1}. A name that is not a GLIBC version gives an empty vector, which sorts before every
    // version.
    return GlibcNumbers(a) < GlibcNumbers(b);
}

// Fields are filled in order, and the function returns at the first part that cannot be read, with
// error set and the fields read so far left in place. A file without the magic returns with elf
// false and no error.
ElfInfo ReadElf(std::string_view file) {
    ElfInfo info;
    Reader r(file);
    if (file.size() < 4 || file.substr(0, 4) != std::string_view("\x7f"
                                                                 "ELF",
                                                                 4))
        return info;
    info.elf = true;

    // The build version: the marker's last occurrence followed by printable characters.
    for (size_t at = file.find(kBuildVersionMarker); at != std::string_view::npos;
         at = file.find(kBuildVersionMarker, at + 1)) {
        // Scanning resumes one byte after each match. Every match followed by 1 to 64 printable
        // non-space characters and then a NUL overwrites build_version, so the last such match
        // wins. A run of 65 printable characters is rejected, because the character after the 64th
        // is not a NUL.
        size_t begin = at + strlen(kBuildVersionMarker);
        size_t end = begin;
        while (end < file.size() && end - begin < 64 && file[end] >= 0x21 && file[end] < 0x7f)
            ++end;
        if (end > begin && end < file.size() && file[end] == '\0')
            info.build_version = std::string(file.substr(begin, end - begin));
    }

    auto ident_class = r.At<uint8_t>(4);
    auto ident_data = r.At<uint8_t>(5);
    if (!ident_class || !ident_data) {
        info.error = "truncated ELF header";
        return info;
    }
    // Class bytes 1 and 2 map to 32 and 64; any other byte gives 0 and an error naming that byte.
    info.elf_class = *ident_class == 1 ? 32 : *ident_class == 2 ? 64 : 0;
    info.little_endian = *ident_data == 1;
    if (info.elf_class == 0) {
        info.error = "unknown ELF class " + std::to_string(*ident_class);
        return info;
    }
    // The machine is recorded for 32-bit little-endian files too, although those stop at the check
    // just below.
    if (auto machine = r.At<uint16_t>(18); machine && info.little_endian) info.machine = *machine;
    if (info.elf_class != 64 || !info.little_endian) {
        info.error = "not a little-endian 64-bit ELF file";
        return info;
    }

    // These are the offsets, entry sizes and counts of the program-header and section-header
    // tables, at their 64-bit ELF header positions.
    auto phoff = r.At<uint64_t>(32);
    auto shoff = r.At<uint64_t>(40);
    auto phentsize = r.At<uint16_t>(54);
    auto phnum = r.At<uint16_t>(56);
    auto shentsize = r.At<uint16_t>(58);
    auto shnum = r.At<uint16_t>(60);
    if (!phoff || !shoff || !phentsize || !phnum || !shentsize || !shnum) {
        info.error = "truncated ELF header";
        return info;
    }

    // Program headers: the interpreter.
    if (*phnum > 0 && *phentsize < 56) {
        info.error = "program headers too small";
        return info;
    }
    // Each entry needs at least 56 bytes, checked above, and a larger phentsize is simply stepped
    // over. When phnum is nonzero and phoff lies outside the file, the first entry fails.
    for (uint64_t i = 0; i < *phnum; ++i) {
        const uint64_t at = i * *phentsize;  // from phoff
        auto type = r.At<uint32_t>(*phoff, at);
        auto offset = r.At<uint64_t>(*phoff, at + 8);
        auto size = r.At<uint64_t>(*phoff, at + 32);  // p_filesz
        if (!type || !offset || !size) {
            info.error = "program header " + std::to_string(i) + " outside the file";
            return info;
        }
        if (*type != kPtInterp) continue;
        // The interpreter is the NUL-terminated string at the start of the segment's file bytes;
        // if there are several interpreter headers, the last one wins.
        auto name = r.String(*offset, *size, 0);
        if (!name) {
            info.error = "program interpreter outside the file";
            return info;
        }
        info.interpreter = *name;
    }

    // Section headers: the dynamic section and the version needs, each with its string table.
    if (*shnum > 0 && *shentsize < 64) {
        info.error = "section headers too small";
        return info;
    }
    // All section headers are read before any is used, because a section's link may point forward
    // to its string table.
    std::vector<Section> sections;
    for (uint64_t i = 0; i < *shnum; ++i) {
        const uint64_t at = i * *shentsize;  // from shoff
        auto type = r.At<uint32_t>(*shoff, at + 4);
        auto offset = r.At<uint64_t>(*shoff, at + 24);
        auto size = r.At<uint64_t>(*shoff, at + 32);
        auto link = r.At<uint32_t>(*shoff, at + 40);
        auto sinfo = r.At<uint32_t>(*shoff, at + 44);
        if (!type || !offset || !size || !link || !sinfo) {
            info.error = "section header " + std::to_string(i) + " outside the file";
            return info;
        }
        sections.push_back({*type, *offset, *size, *link, *sinfo});
    }
    // Maps a section to the section its link indexes; an index past the table gives nullptr. The
    // pointer stays valid because sections is not changed after this point.
    auto strings = [&](const Section &s) -> const Section * {
        return s.link < sections.size() ? &sections[s.link] : nullptr;
    };
    for (const Section &s : sections) {
        if (s.type == kShtDynamic) {
            const Section *str = strings(s);
            if (str == nullptr) {
                info.error = "dynamic section without its strings";
                return info;
            }
            // Entries are 16 bytes, a tag and then a value. The count is capped at kMaxEntries,
            // and a zero tag ends the table early. Each needed name is an offset into the linked
            // string table.
            for (uint64_t i = 0; i < s.size / 16 && i < kMaxEntries; ++i) {
                auto tag = r.At<int64_t>(s.offset, i * 16);
                auto value = r.At<uint64_t>(s.offset, i * 16 + 8);
                if (!tag || !value) {
                    info.error = "dynamic section outside the file";
                    return info;
                }
                if (*tag == 0) break;
                if (*tag != kDtNeeded) continue;
                auto name = r.String(str->offset, str->size, *value);
                if (!name) {
                    info.error = "needed object's name outside its string table";
                    return info;
                }
                info.needed.push_back(*name);
            }
        } else if (s.type == kShtVerneed) {
            const Section *str = strings(s);
            if (str == nullptr) {
                info.error = "version needs without their strings";
                return info;
            }
            // sh_info entries, each with its auxiliary list; every link moves forward, and all
            // the lists together hold at most kMaxEntries names.
            uint64_t at = s.offset;
            size_t names = 0;
            // n walks the sh_info version-need entries, while names counts auxiliary names across
            // all entries, so both loops stop once kMaxEntries names have been read.
            for (uint32_t n = 0; n < s.info && names < kMaxEntries; ++n) {
                // at lies inside the file once these are read: at + aux cannot wrap.
                auto cnt = r.At<uint16_t>(at, 2);
                auto aux = r.At<uint32_t>(at, 8);
                auto next = r.At<uint32_t>(at, 12);
                if (!cnt || !aux || !next) {
                    info.error = "version needs outside the file";
                    return info;
                }
                // Each auxiliary list starts aux bytes past its own entry.
                uint64_t a = at + *aux;
                for (uint16_t k = 0; k < *cnt && names < kMaxEntries; ++k, ++names) {
                    auto name_at = r.At<uint32_t>(a, 8);
                    auto anext = r.At<uint32_t>(a, 12);
                    if (!name_at || !anext) {
                        info.error = "version needs outside the file";
                        return info;
                    }
                    auto name = r.String(str->offset, str->size, *name_at);
                    if (!name) {
                        info.error = "version name outside its string table";
                        return info;
                    }
                    // Only names that parse as GLIBC versions compete, and the highest by number,
                    // not by text, is kept: GLIBC_2.36 beats GLIBC_2.4.
                    if (!GlibcNumbers(*name).empty() &&
                        (info.max_glibc.empty() || GlibcVersionLess(info.max_glibc, *name)))
                        info.max_glibc = *name;
                    // A zero next offset ends the list before cnt is reached. Otherwise the offset
                    // is added to the current position, and a position past the file makes the
                    // next read fail.
                    if (*anext == 0) break;
                    a += *anext;
                }
                // Entries work the same way: zero ends the walk, and a nonzero next moves at
                // forward from the current entry.
                if (*next == 0) break;
                at += *next;
            }
        }
    }
    return info;
}

}  // namespace patch
