// The serial numbers the kernel reports.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/storage/sysinfo.h"

namespace {

// Reads at most max bytes; -1 on a read error.
ssize_t ReadSome(int fd, char *out, size_t max) {
    size_t got = 0;
    while (got < max) {
        const ssize_t n = read(fd, out + got, max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

// Copies the chosen serial, with one trailing newline removed, into buf; -1 for a bad argument, an
// unknown selector, or a failed open or read.
extern "C" int dsinfo_get_serial_number(char *buf, int size, int selector) {
    if (buf == nullptr || size <= 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const char *entry = nullptr;
    if (selector == ORVA_SERIAL_MAIN) {
        entry = ORVA_SERIAL_ENTRY;
    } else if (selector == ORVA_SERIAL_CUSTOM) {
        entry = ORVA_CUSTOM_SERIAL_ENTRY;
    } else {
        return -1;
    }
    const int fd = open(entry, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // At most 35 bytes are read and the zeroed last byte ends the string; a longer serial is cut,
    // and a NUL byte in the file ends it early.
    char serial[36] = {};
    const ssize_t got = ReadSome(fd, serial, sizeof serial - 1);
    close(fd);
    if (got < 0) return -1;
    size_t len = strlen(serial);
    if (len > 0 && serial[len - 1] == '\n') serial[--len] = '\0';
    // buf must hold the text and its terminator: "ABC123\n" has length 6 after the strip and needs
    // size 7; with size 6, buf is zeroed and -1 is returned.
    if (len >= static_cast<size_t>(size)) {
        memset(buf, 0, size);
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    memcpy(buf, serial, len + 1);
    return 0;
}
