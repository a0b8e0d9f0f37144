// The byte sample of a checksum-list entry.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/cksum/cksum.h"
#include "lib/cksum/cksum_internal.h"

using cksum_internal::UniqueFd;

namespace {

// Values recorded for files that have no content to sample.
struct FixedSample {
    long position;
    long sum;
};
constexpr FixedSample kBlockDevice = {117, 2552};
constexpr FixedSample kCharDevice = {130, 1814};
constexpr FixedSample kFifo = {51, 1824};
constexpr FixedSample kEmptyFile = {0, 2767};

constexpr long kSampleBytes = 4;

// Keeps all four bytes inside the file. A position chosen here is written as position plus
// size and comes back unchanged through this adjustment, so the verifier samples the same
// bytes.
long AdjustPosition(long p, long size) {
    if (p < size - 3) return p;
    if (p <= 3) return size < kSampleBytes ? 0 : size - kSampleBytes;
    return p - kSampleBytes;
}

int Store(long position, long sum, long size, long *key_out, long *sum_out, long *size_out) {
    *key_out = position;
    *sum_out = sum;
    *size_out = size;
    return CKSUM_OK;
}

}  // namespace

extern "C" int cksum_sample_get(const char *path, long *key, long *sum, long *size) {
    if (path == nullptr || key == nullptr || sum == nullptr || size == nullptr) {
        return CKSUM_ERR_PARAM;
    }
    struct stat st;
    if (lstat(path, &st) != 0) return CKSUM_ERR_STAT;
    const FixedSample *fixed = nullptr;
    if (S_ISBLK(st.st_mode)) fixed = &kBlockDevice;
    if (S_ISCHR(st.st_mode)) fixed = &kCharDevice;
    if (S_ISFIFO(st.st_mode)) fixed = &kFifo;
    if (fixed == nullptr && st.st_size == 0) fixed = &kEmptyFile;
    if (fixed != nullptr) return Store(fixed->position, fixed->sum, 0, key, sum, size);

    const long file_size = st.st_size;
    long p;
    if (*key < 0) {
        // The generator is never seeded: positions repeat from run to run, as on the appliance.
        p = random() % file_size;
    } else {
        p = *key - file_size;
        if (p < 0) return CKSUM_ERR_KEY;
    }
    if (S_ISLNK(st.st_mode)) return Store(p, p, file_size, key, sum, size);

    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return CKSUM_ERR_OPEN;
    p = AdjustPosition(p, file_size);
    if (lseek(fd.Get(), p, SEEK_SET) < 0) return CKSUM_ERR_SEEK;
    unsigned char bytes[kSampleBytes] = {0, 0, 0, 0};
    const long want = file_size < kSampleBytes ? file_size : kSampleBytes;
    long got = 0;
    while (got < want) {
        ssize_t n = read(fd.Get(), bytes + got, static_cast<size_t>(want - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    (void)fd.Close();
    if (got < want) return CKSUM_ERR_READ;
    return Store(p, bytes[0] + bytes[1] + bytes[2] + bytes[3], file_size, key, sum, size);
}
