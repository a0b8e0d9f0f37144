// Creating a file afresh at a fixed name in a world-writable directory such as /tmp.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes whatever file or link lies at path, then creates an empty regular file there
// exclusively, without following a link, with the given mode. Returns an open descriptor
// (write-only, close-on-exec) or -1 with OERR_OPEN (errno tells why: a directory or an entry
// that cannot be removed, or a file created by someone else in between). In a sticky
// directory nobody else can replace the file afterwards.
[[nodiscard]] int OLIBCFileCreateFresh(const char *path, mode_t mode);

#ifdef __cplusplus
}
#endif
