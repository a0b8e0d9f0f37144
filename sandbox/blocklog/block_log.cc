// Reader of the blklogwrites log (see block_log.h).
#include "sandbox/blocklog/block_log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace sandbox::blocklog {
namespace {

// The super block's fields: magic, version and entry count of 8 bytes each, then the 4-byte sector
// size (8+8+8+4 = 28).
constexpr size_t kSuperBlockBytes = 28;
// Any flag bit outside these makes Parse refuse the entry.
constexpr uint64_t kKnownFlags = kFlush | kFua | kDiscard | kMark | kMetadata;

// Little-endian read of 8 bytes at at; the caller must already know at+8 lies within bytes, which
// Parse ensures since every header fills a log sector of at least 512 bytes.
uint64_t Le64(std::string_view bytes, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

uint32_t Le32(std::string_view bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

bool Fail(std::string *error, const std::string &what) {
    if (error != nullptr) *error = what;
    return false;
}

}  // namespace

// Checks run in layout order, each before the bytes it needs are read, and stop at the first
// failure with its message. Entries record offsets into bytes_ rather than views, so returning the
// BlockLog by move keeps Data valid.
std::optional<BlockLog> BlockLog::Parse(std::string bytes, std::string *error) {
    BlockLog log;
    log.bytes_ = std::move(bytes);
    const std::string_view all(log.bytes_);
    if (all.size() < kSuperBlockBytes) {
        Fail(error, "the log is shorter than its super block");
        return std::nullopt;
    }
    if (Le64(all, 0) != kMagic) {
        Fail(error, "not a block-write log (wrong magic)");
        return std::nullopt;
    }
    if (Le64(all, 8) != kVersion) {
        Fail(error, "block-write log version " + std::to_string(Le64(all, 8)) + " is not 1");
        return std::nullopt;
    }
    const uint64_t count = Le64(all, 16);
    const uint32_t sector = Le32(all, 24);
    // x & (x-1) clears the lowest set bit, so it is zero only for a power of two: 1000 & 999 = 992
    // is refused, 4096 & 4095 = 0 passes.
    if (sector < 512 || sector > 65536 || (sector & (sector - 1)) != 0) {
        Fail(error, "log sector size " + std::to_string(sector) + " is not a power of two from 512 to 65536");
        return std::nullopt;
    }
    if (all.size() < sector) {
        Fail(error, "the log is shorter than its first sector");
        return std::nullopt;
    }
    // Each entry takes a sector at least: a count beyond that cannot be true.
    if (count > all.size() / sector - 1) {
        Fail(error, "the log names " + std::to_string(count) + " entries but holds at most " +
                        std::to_string(all.size() / sector - 1));
        return std::nullopt;
    }
    log.sector_size_ = sector;
    log.entries_.reserve(count);
    size_t at = sector;
    // Bounds sectors and sector+sectors so that multiplying by the sector size cannot wrap: a
    // first sector of 2^64-2 with 2 sectors exceeds max_sectors - 2 and is refused.
    const uint64_t max_sectors = std::numeric_limits<uint64_t>::max() / sector;
    for (uint64_t n = 0; n < count; ++n) {
        const std::string where = "entry " + std::to_string(n) + " (log byte " + std::to_string(at) + ")";
        // at never passes all.size(), so the subtraction cannot wrap; the header fills a whole log
        // sector, not just its 32 bytes.
        if (all.size() - at < sector) {
            Fail(error, where + ": the log ends inside its header");
            return std::nullopt;
        }
        Entry e;
        e.sector = Le64(all, at);
        e.sectors = Le64(all, at + 8);
        e.flags = Le64(all, at + 16);
        const uint64_t data_length = Le64(all, at + 24);
        at += sector;
        if ((e.flags & ~kKnownFlags) != 0) {
            Fail(error, where + ": unknown flags " + std::to_string(e.flags));
            return std::nullopt;
        }
        if (e.sectors > max_sectors || e.sector > max_sectors - e.sectors) {
            Fail(error, where + ": sectors " + std::to_string(e.sector) + "+" + std::to_string(e.sectors) +
                            " lie beyond any disk");
            return std::nullopt;
        }
        // A flush, a mark or a discard carries no data; a write carries its sectors' bytes.
        const bool carries = (e.flags & (kDiscard | kMark)) == 0 && e.sectors > 0;
        const uint64_t expect = carries ? e.sectors * sector : 0;
        // A zero length field is let through, and the entry still takes expect bytes of data from
        // the log; for a write of 2 sectors of 512 bytes, expect is 1024.
        if (data_length != 0 && data_length != expect) {
            Fail(error, where + ": data length " + std::to_string(data_length) + " is not " +
                            std::to_string(expect));
            return std::nullopt;
        }
        // Rounded up to whole sectors; expect is a whole number of them already.
        if (expect > all.size() - at) {
            Fail(error, where + ": the log ends inside its data");
            return std::nullopt;
        }
        e.data = at;
        e.bytes = static_cast<size_t>(expect);
        at += e.bytes;
        log.entries_.push_back(e);
    }
    return log;
}

// Finds the end of the last data extent with SEEK_DATA and SEEK_HOLE, then reads only that far, so
// a wholly sparse image yields no bytes and Parse reports it shorter than its super block.
std::optional<BlockLog> BlockLog::Read(const std::string &path, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(error, path + ": " + strerror(errno));
        return std::nullopt;
    }
    std::string bytes;
    char buf[1 << 16];
    bool failed = false;
    // The log is written into a zero-filled (sparse) image many times its size: what lies
    // beyond its last data is never read.
    off_t end = 0;
    for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0; data = lseek(fd, end, SEEK_DATA)) {
        end = lseek(fd, data, SEEK_HOLE);
        // A failing lseek returns -1 and lands here, so the whole file length is read instead.
        if (end <= data) {
            end = lseek(fd, 0, SEEK_END);
            break;
        }
    }
    if (lseek(fd, 0, SEEK_SET) != 0) failed = true;
    for (off_t at = 0; at < end;) {
        const ssize_t n = read(fd, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, end - at)));
        if (n > 0) at += n;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    // errno is kept before close can overwrite it.
    const int err = errno;
    close(fd);
    if (failed) {
        Fail(error, path + ": " + strerror(err));
        return std::nullopt;
    }
    std::optional<BlockLog> log = Parse(std::move(bytes), error);
    // Parse's message gains the path, as Read's own messages have.
    if (!log && error != nullptr) *error = path + ": " + *error;
    return log;
}

// Joins flag words with spaces and appends first+count when there are sectors; "FUA" alone appears
// only for a data-less FUA entry with no other word, so a FUA flush reads just "flush".
std::string BlockLog::Describe(const Entry &e) const {
    std::vector<const char *> words;
    if (e.flush()) words.push_back("flush");
    if ((e.flags & kMark) != 0) words.push_back("mark");
    if (e.discard()) {
        words.push_back("discard");
    } else if (e.bytes > 0) {
        words.push_back(e.fua() ? "FUA write" : "write");
    } else if (e.fua() && words.empty()) {
        words.push_back("FUA");
    }
    std::string text;
    for (const char *w : words) {
        if (!text.empty()) text.push_back(' ');
        text.append(w);
    }
    if (e.sectors > 0) {
        text.push_back(' ');
        text.append(std::to_string(e.sector));
        text.push_back('+');
        text.append(std::to_string(e.sectors));
    }
    return text;
}

}  // namespace sandbox::blocklog
