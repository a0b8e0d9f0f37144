// Appending one line to a log file: the writer behind the update log.
#include <stdio.h>
#include <unistd.h>

#include "lib/core/error.h"
#include "lib/core/owned.h"

extern "C" int OLIBCErrorLogSet(const char *path, const char *text) {
    if (path == nullptr || text == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueFile file(fopen(path, "a+"));
    if (!file) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    if (fprintf(file.Get(), "%s", text) < 0 || fputc('\n', file.Get()) == EOF) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    // The line is in the stream; losing the flush or sync is not worth failing over.
    (void)fflush(file.Get());
    (void)fsync(fileno(file.Get()));
    return 0;
}
