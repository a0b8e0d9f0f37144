// The block-write log of QEMU's `blklogwrites` driver (the dm-log-writes format): every write,
// flush, FUA write and discard a guest sent to one disk, in the order the device received
// them. BlockLog reads a whole log from memory and checks every field against the bytes it
// has before it believes it, since a log cut short (a guest killed, a log image too small) or
// damaged must give an error, never a read past its end.
//
// Layout (little-endian): log sector 0 holds the super block (magic, version 1, number of
// entries, log sector size); from log sector 1 each entry is a header in a log sector of its
// own (first disk sector, number of sectors, flags, data length) followed by its data rounded
// up to whole log sectors. Sector numbers count log sectors.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox::blocklog {

inline constexpr uint64_t kMagic = 0x6a736677736872ULL;
inline constexpr uint64_t kVersion = 1;

enum Flag : uint64_t {
    kFlush = 1,
    kFua = 2,
    kDiscard = 4,
    kMark = 8,
    kMetadata = 16,
};

struct Entry {
    uint64_t sector = 0;   // first disk sector, in log sectors
    uint64_t sectors = 0;  // sectors written or discarded
    uint64_t flags = 0;    // Flag bits
    size_t data = 0;       // offset of the data in the log's bytes
    size_t bytes = 0;      // length of the data: 0 for a flush, a discard or a mark

    bool flush() const { return (flags & kFlush) != 0; }
    bool fua() const { return (flags & kFua) != 0; }
    bool discard() const { return (flags & kDiscard) != 0; }
    // Whether the entry changes the disk: a write with data or a discard.
    bool changes_disk() const { return bytes > 0 || (discard() && sectors > 0); }
};

class BlockLog {
  public:
    // Reads the log in bytes (which the BlockLog keeps); nullopt and *error on damage.
    [[nodiscard]] static std::optional<BlockLog> Parse(std::string bytes, std::string *error);
    // Reads the log image at path.
    [[nodiscard]] static std::optional<BlockLog> Read(const std::string &path, std::string *error);

    uint32_t sector_size() const { return sector_size_; }
    const std::vector<Entry> &entries() const { return entries_; }
    std::string_view Data(const Entry &entry) const {
        return std::string_view(bytes_).substr(entry.data, entry.bytes);
    }
    // "write 1024+2", "flush", "FUA write 2+2", "discard 64+64" (disk sectors of 512 bytes).
    std::string Describe(const Entry &entry) const;

  private:
    std::string bytes_;
    uint32_t sector_size_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace sandbox::blocklog
