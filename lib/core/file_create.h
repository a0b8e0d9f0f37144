// Creating a file afresh at a fixed name in a world-writable directory such as /tmp, making
// sure a directory of one's own lies at such a name, and removing what lies at a name, without
// following links.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes whatever lies at path without following it, then creates an empty regular file
// there exclusively, without following a link, with the given mode. A file, a link (dangling
// or not), a FIFO, a socket or a device node loses its name only (a hard link leaves the
// other name's content alone); a directory is removed with all it holds, entry by entry
// through descriptors, never descending through a link, so nothing outside it is touched.
// An entry that cannot be removed is renamed aside in its directory. Returns an open
// descriptor (read-write, close-on-exec) or -1 with OERR_OPEN (errno tells why: the directory
// cannot be opened or written, or someone else keeps creating the name in between). In a
// sticky directory nobody else can replace the file afterwards.
[[nodiscard]] int OLIBCFileCreateFresh(const char *path, mode_t mode);

// Makes sure a directory of the caller's own lies at path, checked and made without following a
// link: a real directory owned by the effective user that no one else may write. Whatever else
// lies at the name (a link, dangling or not, a file of any kind, a directory of another owner or
// that others may write) is renamed aside in its directory as OLIBCFileCreateFresh does with
// what it cannot remove: never followed, never removed. A missing directory is created with
// mode. Returns a descriptor of the directory (read-only, close-on-exec), or -1 with OERR_PARAM
// (no name) or OERR_OPEN (errno tells why; EBUSY: what lies there is a mount point, which
// cannot be moved).
[[nodiscard]] int OLIBCFileOwnDir(const char *path, mode_t mode);

// Removes whatever lies at path without following it, as above: a directory with all it
// holds, entry by entry through descriptors, never descending through a link. 0 when nothing
// is left at path (nothing there to begin with included), or -1 with OERR_PARAM (no name) or
// OERR_OPEN (errno tells why).
[[nodiscard]] int OLIBCFileRemoveTree(const char *path);

#ifdef __cplusplus
}
#endif
