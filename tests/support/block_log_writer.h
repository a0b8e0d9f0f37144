// Writes block-write logs in memory for the tests of the reader and the crash states.
#pragma once

#include <stdint.h>

#include <string>

#include "sandbox/blocklog/block_log.h"

namespace sandbox::blocklog {

// Builds a log in memory as one superblock sector followed by entries, each a header sector and
// then its data; Bytes can be called at any time and covers the entries added so far.
class LogWriter {
  public:
    explicit LogWriter(uint32_t sector) : sector_(sector) {}

    // data: a whole number of log sectors.
    void Write(uint64_t at, const std::string &data, uint64_t flags = 0) {
        // The sector count is data.size() / sector_, so with 512-byte sectors 1024 bytes of data
        // record 2 sectors.
        Entry(at, data.size() / sector_, flags, data);
    }
    void Flush() { Entry(0, 0, kFlush, ""); }
    void Discard(uint64_t at, uint64_t sectors) { Entry(at, sectors, kDiscard, ""); }

    std::string Bytes() const {
        std::string super(sector_, '\0');
        // Superblock layout: magic at 0, version at 8, entry count at 16 and the 4-byte sector
        // size at 24; the rest of the sector stays zero.
        Put(&super, 0, kMagic);
        Put(&super, 8, kVersion);
        Put(&super, 16, count_);
        Put(&super, 24, sector_, 4);
        return super + body_;
    }

  private:
    static void Put(std::string *s, size_t at, uint64_t v, size_t width = 8) {
        // Little-endian, lowest byte first: 0x0102 with width 8 gives 02 01 and then six zero
        // bytes.
        for (size_t i = 0; i < width; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
    }
    void Entry(uint64_t at, uint64_t sectors, uint64_t flags, const std::string &data) {
        std::string header(sector_, '\0');
        Put(&header, 0, at);
        Put(&header, 8, sectors);
        Put(&header, 16, flags);
        body_ += header + data;
        ++count_;
    }

    uint32_t sector_;
    uint64_t count_ = 0;
    std::string body_;
};

}  // namespace sandbox::blocklog
