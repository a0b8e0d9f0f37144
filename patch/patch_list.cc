// Checksum lists of patch directories on the host.
#include "patch/patch_list.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "boot/boot_lock.h"
#include "lib/cksum/cksum.h"
#include "lib/cksum/cksum_internal.h"

namespace patch {
namespace {

namespace ci = cksum_internal;

// The directory the program verifies a boot partition in; its name plus "/" plus an entry
// name must fit the program's path buffer.

std::array<uint32_t, 256> CrcTable() {
    // Table for the MSB-first CRC with polynomial 0x04C11DB7. Each index is placed in the top byte
    // and shifted through eight rounds.
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    return table;
}

// ok follows the input stream's state. A file that cannot be opened leaves it failed, and ok is
// then false with empty data.
std::string ReadAll(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    *ok = static_cast<bool>(in) || in.eof();
    return ss.str();
}

// What the checksum program prints for the entry, as the verifier gets it: CRC and size
// words. Empty (with why) when the program would fail on it.
struct Words {
    std::string crc;
    std::string size;
};

// Regular files get their PosixCrc and byte count. FIFOs and character or block devices give "0
// 0". A symlink gives CRC 0 and its lstat size, the length of the link text. A directory yields
// nothing plus a reason.
std::optional<Words> ProgramWords(const std::string &path, const struct stat &st,
                                  std::string *why) {
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return Words{"0", "0"};
    }
    if (S_ISLNK(st.st_mode)) return Words{"0", std::to_string(st.st_size)};
    if (S_ISDIR(st.st_mode)) {
        *why = "is a directory: the checksum program fails on it";
        return std::nullopt;
    }
    bool ok = false;
    std::string data = ReadAll(path, &ok);
    if (!ok) {
        *why = "cannot be read";
        return std::nullopt;
    }
    return Words{std::to_string(PosixCrc(data)), std::to_string(data.size())};
}

// Reads the list line by line as the appliance's program does, collecting every problem rather
// than stopping at the first. It keeps running totals of sizes, keys and sums for the trailer
// check, and records the names and counts in result_.
class Checker {
  public:
    explicit Checker(std::string dir) : dir_(std::move(dir)) {}

    ListCheck Run() {
        std::string list_path = dir_ + "/" + CKSUM_LIST_NAME;
        // The "e" mode flag, a glibc extension, opens the list close-on-exec.
        orva::UniqueFile list(fopen(list_path.c_str(), "re"));
        if (!list) {
            Fail(CKSUM_LIST_NAME, std::string("cannot be opened: ") + strerror(errno));
            return result_;
        }
        char line[ci::kLineSize];
        int number = 0;
        bool stopped = false;  // the program has stopped reading (at a failure or a trailer)
        bool ended = false;    // the program's verdict is already known
        while (fgets(line, sizeof line, list.Get()) != nullptr) {
            ++number;
            const std::string where = "line " + std::to_string(number);
            // After a trailer, lines only get a note. After any other failure, lines are still
            // parsed and verified so their problems are reported too, but `ended` keeps them out
            // of entries_verified.
            if (stopped) {
                if (ended_by_trailer_) {
                    result_.notes.push_back(where + " follows the trailer and is never read");
                    continue;
                }
            }
            if (line[0] == '\0' || line[0] == '\n') {
                Fail(where, "an empty line ends the verification as a failure");
                stopped = ended = true;
                continue;
            }
            // Any line starting with '#' is taken as the trailer and ends reading, even when it
            // does not parse as one.
            if (line[0] == '#') {
                CheckTrailer(line, where);
                ended_by_trailer_ = true;
                stopped = ended = true;
                continue;
            }
            // fgets returned a full buffer with no newline and the file goes on, so the next call
            // reads the rest of this line as a new one.
            if (strchr(line, '\n') == nullptr && !feof(list.Get())) {
                // The program reads 511 characters at a time: the rest is a line of its own.
                result_.notes.push_back(where +
                                        " is longer than 511 characters and is read as two lines");
            }
            ci::Entry entry;
            if (!ci::ParseEntry(line, &entry)) {
                Fail(where, "has fewer than five fields");
                stopped = ended = true;
                continue;
            }
            // Counted before verification, so entries includes every parsed entry, failed ones and
            // those after a stop.
            ++result_.entries;
            result_.names.push_back(entry.name);
            if (!Verify(entry)) {
                stopped = ended = true;
                continue;
            }
            if (!ended) {
                ++result_.entries_verified;
                // Set only when fgets hit the end of the file on this line, that is a final line
                // with no newline.
                if (feof(list.Get())) early_ok_ = true;  // the last line, without a newline
            }
        }
        if (ferror(list.Get())) Fail(CKSUM_LIST_NAME, "read error");
        // An empty list, or one where nothing verified before the verdict, is reported as listing
        // no file, unless an earlier problem already explains it.
        if (result_.entries == 0 || (result_.entries_verified == 0 && !early_ok_)) {
            if (result_.problems.empty()) Fail(CKSUM_LIST_NAME, "lists no file");
        }
        result_.verifies = result_.problems.empty();
        return result_;
    }

  private:
    void Fail(const std::string &name, const std::string &why) {
        result_.problems.push_back({name, why});
    }

    void CheckTrailer(const char *line, const std::string &where) {
        result_.trailer = true;
        ci::Trailer t;
        if (!ci::ParseTrailer(line, &t)) {
            Fail(where, "is not a trailer (\"#Orvacksum SIZE KEY SUM\")");
            return;
        }
        // Any overflow in a running total fails the trailer, whatever numbers it holds.
        if (overflow_ || t.size != size_ || t.key != key_ || t.sum != sum_) {
            Fail(where, "trailer totals " + std::to_string(t.size) + " " + std::to_string(t.key) +
                            " " + std::to_string(t.sum) + " differ from the entries' " +
                            std::to_string(size_) + " " + std::to_string(key_) + " " +
                            std::to_string(sum_));
        }
    }

    void Add(long *total, long value) {
        // On overflow the total keeps the wrapped value. The flag is what marks the totals as
        // unusable.
        if (__builtin_add_overflow(*total, value, total)) overflow_ = true;
    }

    // The checks run in order: path length, presence, containment, program words, byte sample,
    // size and sum, then CRC and size text. Totals grow at different stages: a key once the entry
    // passes containment and program words, a sum once size and sum match, a size only when the
    // entry passes everything.
    bool Verify(const ci::Entry &entry) {
        const std::string name = entry.name;
        // Measured against the boot mount point, not dir_, because the program builds its paths
        // there.
        if (strlen(ORVA_BOOT_MOUNT_POINT) + 1 + name.size() >= ci::kPathSize) {
            Fail(name, "the name is too long for the program's path buffer");
            return false;
        }
        const std::string path = dir_ + "/" + name;
        char real_dir[PATH_MAX];
        char real_entry[PATH_MAX];
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            Fail(name, errno == ENOENT ? "missing"
                                       : std::string("cannot be examined: ") + strerror(errno));
            return false;
        }
        if (realpath(dir_.c_str(), real_dir) == nullptr ||
            realpath(path.c_str(), real_entry) == nullptr) {
            Fail(name, std::string("does not resolve: ") + strerror(errno));
            return false;
        }
        size_t len = strlen(real_dir);
        // A plain prefix match is not enough. With real_dir "/a/b", "/a/bc/x" matches four
        // characters but real_entry[4] is 'c', so it is outside. A real_dir ending in '/', such as
        // "/", contains every path.
        bool inside =
            strncmp(real_entry, real_dir, len) == 0 &&
            (real_dir[len - 1] == '/' || real_entry[len] == '\0' || real_entry[len] == '/');
        if (!inside) {
            Fail(name, "resolves outside the directory");
            return false;
        }
        std::string why;
        std::optional<Words> words = ProgramWords(path, st, &why);
        if (!words) {
            Fail(name, why);
            return false;
        }
        const std::string &crc = words->crc;
        const std::string &size_text = words->size;
        long key = ci::ParseNumber(entry.key);
        Add(&key_, key);
        long sum = 0;
        long size = 0;
        // key goes in by pointer and may be changed, and later messages show the returned value.
        int rc = cksum_sample_get(path.c_str(), &key, &sum, &size);
        if (rc == CKSUM_ERR_KEY) {
            Fail(name, "sample key " + std::string(entry.key) + " is smaller than the file size " +
                           std::to_string(st.st_size));
            return false;
        }
        if (rc != CKSUM_OK) {
            Fail(name, "its sample cannot be read");
            return false;
        }
        bool ok = true;
        if (ci::ParseNumber(entry.size) != size) {
            Fail(name,
                 "size: listed " + std::string(entry.size) + ", file has " + std::to_string(size));
            ok = false;
        }
        if (ci::ParseNumber(entry.sum) != sum) {
            Fail(name, "sample at byte " + std::to_string(key) + ": listed sum " +
                           std::string(entry.sum) + ", file gives " + std::to_string(sum));
            ok = false;
        }
        if (!ok) return false;
        Add(&sum_, sum);
        if (crc != entry.crc) {
            Fail(name, "CRC: listed " + std::string(entry.crc) + ", file has " + crc);
            return false;
        }
        // Numbers can agree while the text differs. A listed "0100" equals a 100-byte file
        // numerically but not as the word the program prints, so both comparisons are needed.
        if (size_text != entry.size) {
            Fail(name, "size text: listed \"" + std::string(entry.size) +
                           "\", the program prints \"" + size_text + "\"");
            return false;
        }
        Add(&size_, size);
        return true;
    }

    std::string dir_;
    ListCheck result_;
    long size_ = 0, key_ = 0, sum_ = 0;
    bool overflow_ = false;
    bool ended_by_trailer_ = false;
    bool early_ok_ = false;
};

}  // namespace

// lexically_normal leaves "/tmp/p/" with an empty filename. Stripping it to "/tmp/p" lets
// lexically_relative produce plain names such as "zImage".
std::filesystem::path Base(const std::string &dir) {
    std::filesystem::path base = std::filesystem::path(dir).lexically_normal();
    if (base.filename().empty() && base.has_parent_path()) base = base.parent_path();
    return base;
}

// Feeds the data bytes, then the length one byte at a time from the least significant end,
// stopping once the rest is zero, and complements the result. An empty input feeds nothing and
// gives ~0 = 4294967295. A 3-byte input feeds one length byte, 0x03.
uint32_t PosixCrc(const std::string &data) {
    static const std::array<uint32_t, 256> table = CrcTable();
    // Plain pointers: the loop runs over whole boot images, also in unoptimised builds.
    const uint32_t *t = table.data();
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    uint32_t crc = 0;
    for (const unsigned char *end = p + data.size(); p != end; ++p)
        crc = (crc << 8) ^ t[(crc >> 24) ^ *p];
    for (uint64_t n = data.size(); n != 0; n >>= 8) {
        crc = (crc << 8) ^ t[(crc >> 24) ^ (n & 0xFF)];
    }
    return ~crc;
}

// is_directory follows links, so real directories are skipped while a symlink to a directory is
// listed as one entry and not entered. Only a top-level "checksum list" name is left out. Sorting
// makes the order independent of the filesystem's. An unreadable directory makes the iterator
// throw.
std::vector<std::string> ListableFiles(const std::string &host_dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    const fs::path base = Base(host_dir);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_directory() && !it->is_symlink()) continue;
        std::string rel = it->path().lexically_relative(base).string();
        if (rel == CKSUM_LIST_NAME) continue;
        names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
}

ListCheck CheckList(const std::string &host_dir) { return Checker(host_dir).Run(); }

// Each line holds five whitespace-separated fields: CRC, size, name, key, sum. Whitespace inside a
// name would shift the fields, so such names are rejected.
std::string ListText(const std::string &host_dir, const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &name : names) {
        if (name.find_first_of(" \t\n") != std::string::npos) {
            throw std::runtime_error(
                "\"" + name + "\": a list entry cannot hold a name with a space, tab or newline");
        }
        const std::string path = host_dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) throw std::runtime_error(path + ": " + strerror(errno));
        std::string why;
        std::optional<Words> words = ProgramWords(path, st, &why);
        if (!words) throw std::runtime_error(path + ": " + why);
        // The sample is taken with key -1 passed in, and the key written is the returned key plus
        // the file size.
        long key = -1, sum = 0, size = 0;
        if (cksum_sample_get(path.c_str(), &key, &sum, &size) != CKSUM_OK) {
            throw std::runtime_error(path + ": the byte sample cannot be taken");
        }
        list += words->crc + " " + words->size + " " + name + " " + std::to_string(key + size) +
                " " + std::to_string(sum) + "\n";
    }
    return list;
}

}  // namespace patch
