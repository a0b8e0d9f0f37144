// Appending one line to a log file: the writer behind the update log.
#include <stdio.h>
#include <unistd.h>

#include <memory>

#include "lib/core/error.h"

namespace {
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
}  // namespace

extern "C" int OLIBCErrorLogSet(const char *path, const char *text) {
    if (path == nullptr || text == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "a+"));
    if (!file) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    if (fprintf(file.get(), "%s", text) < 0 || fputc('\n', file.get()) == EOF) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    // The line is in the stream; losing the flush or sync is not worth failing over.
    (void)fflush(file.get());
    (void)fsync(fileno(file.get()));
    return 0;
}
