// Advisory lock files shared with the appliance's other programs, and marker files.
//
// Programs that change shared system files serialise on one lock file per resource under
// "/run/orvasdk/lock", taken with flock. Each thread has its own table of those files; a
// lock mask selects any subset of them (one bit per file) together with the flock operation
// in its low four bits. Nested takes by the same thread only count. Forked children start
// with no lock held: a fork handler closes their copies of the lock files.
//
// Marker files are empty files whose existence records a cached fact.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// The directory of the lock files; it is not created by this library.
#define OLIBC_LOCK_DIR "/run/orvasdk/lock"

// The flock operation in the low four bits of a lock mask.
enum {
    OLIBC_LOCK_SH = 0x1,
    OLIBC_LOCK_EX = 0x2,
    OLIBC_LOCK_NB = 0x4,
    OLIBC_LOCK_OP_MASK = 0xF,
};

// The host-settings lock ("lock_host").
enum { OLIBC_LOCK_HOST = 0x100 };

// One row of a thread's lock table; a row whose bit is 0 ends the table.
typedef struct LockEntry {
    FILE *stream;      // the open lock file while this thread holds the lock
    const char *path;  // the lock file
    uint32_t bit;      // the row's bit in a lock mask
    int32_t count;     // takes by this thread not yet released
    int32_t mode;      // the flock operation it was taken with
} LockEntry;

// The calling thread's table (first row); 28 rows and a terminator.
LockEntry *OLIBCFileLockTableGet(void);

// Creates, mode 0444, every lock file that is not a regular file. 0, or -1 with OERR_OPEN.
[[nodiscard]] int OLIBCFileLockCheckDir(void);

// Takes every lock whose bit is in mask with the operation in its low four bits, retrying
// every 50 ms for up to timeout seconds (-1: no limit, 0: one attempt). 0 when all are
// held; -1 otherwise (OERR_LOCK, or OERR_OPEN when the lock files cannot be made), and then
// nothing taken by this call stays held. A held shared lock is never upgraded to exclusive.
[[nodiscard]] int OLIBCFileLock(uint32_t mask, int timeout);

// Releases one level of each lock in mask held by this thread (low four bits ignored).
// 0, or -1 with OERR_UNLOCK. A lock not held is left alone.
int OLIBCFileUnlock(uint32_t mask);

// Closes every lock file of the thread's table and zeroes the counts. 0 or -1.
int OLIBCFileLockTableClose(void);

// 1 if a regular file exists at path (symbolic links followed), else 0. No error state.
[[nodiscard]] int OLIBCFileExist(const char *path);

// Creates an empty file at path unless a regular file is there already (left untouched).
// 0 on success; -1 with OERR_PARAM for a null path, or -1 (no error state) if it cannot be
// created. A symbolic link at path is not followed when creating.
int OLIBCFileTouch(const char *path);

#ifdef __cplusplus
}
#endif
