// Replacing files so that a crash or a power cut leaves the old file or the new one, never a
// torn one: the new content goes under a temporary name in the same directory (the same
// filesystem, so the rename cannot turn into a copy), is made durable, and is renamed over
// the name; then the directory is made durable, so the rename survives too. A set of files
// is replaced by writing every temporary first and renaming them one after another only
// when all are complete. Temporaries carry a fixed prefix, so that those an interrupted
// writer left behind can be found and removed.
//
// Every routine sets the error state where it fails and keeps errno of the failing call.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Leading part of every temporary's name; no file of ours begins with it otherwise.
#define OLIBC_REPLACE_PREFIX ".orva-new."

// The temporary name of path: "<directory>/.orva-new.<name>". 0, or -1 with OERR_PARAM (null
// argument, no name) or OERR_BUFFER_SMALL (out too short: a cut name would be another file).
[[nodiscard]] int OLIBCFileReplaceTempPath(const char *path, char *out, size_t size);

// Writes the file's data and metadata to its device (fsync). 0, or -1 with OERR_OPEN or
// OERR_WRITE.
[[nodiscard]] int OLIBCFileSync(const char *path);

// Makes the directory's entries durable: created, renamed and removed names. 0, or -1 with
// OERR_OPEN or OERR_WRITE.
[[nodiscard]] int OLIBCFileSyncDir(const char *dir);

// Makes the temporaries of paths durable, renames each over its path in the given order
// without anything in between, then makes each directory durable. Nothing is renamed unless
// every temporary is synced. On a failed rename the ones before it stay renamed. 0, or -1
// with OERR_PARAM, OERR_OPEN, OERR_WRITE (a sync) or OERR_RENAME.
[[nodiscard]] int OLIBCFileReplaceCommit(const char *const *paths, int count);

// Replaces path by a regular file (mode) holding the len bytes at data, through its
// temporary. Whatever lay at the temporary's name goes first, and a link there is not
// followed. On failure path is untouched and the temporary removed. 0, or -1 with
// OERR_PARAM, OERR_OPEN, OERR_WRITE or OERR_RENAME.
[[nodiscard]] int OLIBCFileReplaceContent(const char *path, const void *data, size_t len,
                                          mode_t mode);

// Whether the filesystem of dir has room for bytes more data beside what it holds (blocks the
// superuser may use, less a margin for the blocks that map the data and for directories):
// 1 yes, 0 no, -1 with OERR_STAT when it cannot be told.
[[nodiscard]] int OLIBCFileReplaceRoom(const char *dir, unsigned long long bytes);

// Removes the temporaries in dir (not in its subdirectories) and makes the removal durable.
// The number removed, or -1 with OERR_OPEN (dir unreadable) or OERR_WRITE (one could not be
// removed; the others are).
int OLIBCFileReplaceSweep(const char *dir);

#ifdef __cplusplus
}
#endif
