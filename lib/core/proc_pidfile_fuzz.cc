// Fuzzes the pid-file reader with arbitrary file contents: no crash, no read past a buffer,
// and a file that starts with a plain decimal number gives that number.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "lib/core/proc.h"

namespace {

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_fd < 0) {
        g_fd = memfd_create("pidfile", MFD_CLOEXEC);
        if (g_fd < 0) abort();
        g_path = "/proc/self/fd/" + std::to_string(g_fd);
    }
    if (ftruncate(g_fd, 0) != 0) abort();
    if (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) abort();
    const int pid = OLIBCProcPidFileRead(g_path.c_str());

    // A short run of digits alone on the first line is read back exactly.
    size_t digits = 0;
    while (digits < size && digits < 9 && data[digits] >= '0' && data[digits] <= '9') ++digits;
    if (digits > 0 && (digits == size || data[digits] == '\n')) {
        const int expected =
            atoi(std::string(reinterpret_cast<const char *>(data), digits).c_str());
        if (pid != expected) abort();
    }
    return 0;
}
