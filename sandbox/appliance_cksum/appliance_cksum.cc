// orva-sandbox-cksum: the POSIX CRC, the size and the name of each file, as GNU cksum prints them
// without options (which the appliance's "cksum -o 3" is), as a static program: the cksum that
// the stand-in of the appliance's cksum runs on an appliance's root (Options::appliance_root),
// where no program that needs shared objects can start and the host's busybox has no cksum.
// Installed beside the cut tracer; the sandbox looks there first, then in the build tree.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

namespace {

uint32_t Table(uint32_t i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
    return c;
}

// Prints the line of one file (fd); false when it cannot be read.
bool Sum(int fd, const char *name) {
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; ++i) table[i] = Table(i);
    uint32_t crc = 0;
    uint64_t size = 0;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) crc = (crc << 8) ^ table[(crc >> 24) ^ buf[i]];
        size += static_cast<uint64_t>(n);
    }
    for (uint64_t len = size; len != 0; len >>= 8)
        crc = (crc << 8) ^ table[(crc >> 24) ^ (len & 0xff)];
    crc = ~crc;
    if (name == nullptr)
        printf("%u %llu\n", crc, static_cast<unsigned long long>(size));
    else
        printf("%u %llu %s\n", crc, static_cast<unsigned long long>(size), name);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (first < argc && argv[first][0] == '-' && argv[first][1] == '-' && argv[first][2] == '\0')
        ++first;
    if (first >= argc) return Sum(0, nullptr) ? 0 : 1;
    int status = 0;
    for (int i = first; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !Sum(fd, argv[i])) {
            fprintf(stderr, "cksum: %s: cannot read\n", argv[i]);
            status = 1;
        }
        if (fd >= 0) close(fd);
    }
    return status;
}
