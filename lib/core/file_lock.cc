// The per-thread table of the appliance's lock files and the operations on it.
//
// A lock is an flock on an open stream of its lock file; it ends when the stream is
// closed. Forked children must not keep the parent's streams: a child that released an
// inherited lock (flock LOCK_UN) would release it for the parent too, since both share the
// open file. The fork handler therefore closes them in every child, and the streams are
// opened close-on-exec so that children made without fork handlers (posix_spawn, system)
// do not inherit them either.
#include "lib/core/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>

#include "lib/core/error.h"
#include "lib/core/log.h"

namespace {

#define ORVA_LOCK_FILE(name) OLIBC_LOCK_DIR "/" name

// Table order is part of the contract (the first row is not the lowest bit).
constexpr LockEntry kLockRows[] = {
    {nullptr, ORVA_LOCK_FILE("lock_orvainfo"), 0x800, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_pw"), 0x10, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_gr"), 0x20, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_rc"), 0x80, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_host"), 0x100, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_smb"), 0x40, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_exports"), 0x200, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_nw"), 0x400, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_apple"), 0x1000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_snmp"), 0x2000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_win"), 0x4000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_tapebkp"), 0x8000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_connect"), 0x10000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_usbidmap"), 0x20000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_duseruid"), 0x40000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_dusergid"), 0x80000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_fstab"), 0x100000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_hotswap"), 0x200000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_space"), 0x400000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_ttys1"), 0x800000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_srvmgr"), 0x1000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_orvamount"), 0x2000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_lunbkptask"), 0x4000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_lunbkp_env"), 0x8000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_pkg"), 0x10000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_ftp_currlog"), 0x20000000, 0, 0},
    // The name is the one the appliance's other programs use, misspelling included.
    {nullptr, ORVA_LOCK_FILE("lock_sshd_refernce"), 0x40000000, 0, 0},
    {nullptr, ORVA_LOCK_FILE("lock_sftp_currlog"), 0x80000000, 0, 0},
    {nullptr, nullptr, 0, 0, 0},
};
#undef ORVA_LOCK_FILE
constexpr size_t kTableSize = sizeof kLockRows / sizeof kLockRows[0];

// Retry interval of OLIBCFileLock, and its bookkeeping unit (hundredths of a second).
constexpr long kRetrySleepNs = 50L * 1000 * 1000;
constexpr long long kRetryStep = 5;

// A thread's table. Locks still held when the thread ends are released with it.
struct LockTable {
    LockEntry rows[kTableSize];

    LockTable() {
        for (size_t i = 0; i < kTableSize; ++i) rows[i] = kLockRows[i];
    }
    ~LockTable() { CloseAll(); }
    LockTable(const LockTable &) = delete;
    LockTable &operator=(const LockTable &) = delete;

    int CloseAll() {
        int result = 0;
        for (LockEntry *row = rows; row->bit != 0; ++row) {
            row->count = 0;
            row->mode = 0;
            if (row->stream != nullptr) {
                if (fclose(row->stream) != 0) result = -1;
                row->stream = nullptr;
            }
        }
        return result;
    }
};

thread_local LockTable t_table;

// Releases one level of every held row in mask: the body of OLIBCFileUnlock, also used to
// undo a failed attempt.
int ReleaseRows(uint32_t mask) {
    int result = 0;
    for (LockEntry *row = t_table.rows; row->bit != 0; ++row) {
        if (row->stream == nullptr || (row->bit & mask) == 0) continue;
        if (row->count > 1) {
            --row->count;
            continue;
        }
        if (flock(fileno(row->stream), LOCK_UN) != 0) {
            OLIBC_ERR_SET(OERR_UNLOCK);
            result = -1;
        }
        if (fclose(row->stream) != 0) {
            OLIBC_ERR_SET(OERR_UNLOCK);
            result = -1;
        }
        row->stream = nullptr;
        row->count = 0;
        row->mode = 0;
    }
    return result;
}

enum class Attempt { kHeld, kBusy, kUpgrade };

// One pass over the table: takes every wanted row or, failing that, nothing.
Attempt TryLockRows(uint32_t wanted, int op) {
    uint32_t taken = 0;
    uint32_t held = 0;
    for (LockEntry *row = t_table.rows; row->bit != 0; ++row) {
        if ((row->bit & wanted) == 0) continue;
        if (row->stream != nullptr) {
            ++row->count;
            taken |= row->bit;
            // A nested take only counts: the lock stays as first taken, so a shared one
            // cannot stand for the exclusive one asked for now.
            if ((row->mode & LOCK_SH) != 0 && (op & LOCK_EX) != 0) {
                (void)ReleaseRows(taken);
                return Attempt::kUpgrade;
            }
            held |= row->bit;
            continue;
        }
        FILE *stream = fopen(row->path, "re");
        if (stream == nullptr) continue;  // stays not held; the attempt fails below
        row->stream = stream;
        row->count = 1;
        taken |= row->bit;
        if (flock(fileno(stream), op) != 0) {
            (void)ReleaseRows(taken);
            return Attempt::kBusy;
        }
        row->mode = op;
        held |= row->bit;
    }
    if (held == wanted) return Attempt::kHeld;
    (void)ReleaseRows(held);
    return Attempt::kBusy;
}

void CloseInForkedChild() { (void)t_table.CloseAll(); }

struct ForkHandlerRegistration {
    ForkHandlerRegistration() {
        int rc = pthread_atfork(nullptr, nullptr, CloseInForkedChild);
        if (rc != 0) {
            errno = rc;
            ORVA_LOG_ERR("Failed to register fork handler (%m)");
        }
    }
};

const ForkHandlerRegistration g_fork_handler;

}  // namespace

extern "C" LockEntry *OLIBCFileLockTableGet(void) { return t_table.rows; }

extern "C" int OLIBCFileLockCheckDir(void) {
    for (const LockEntry *row = t_table.rows; row->bit != 0; ++row) {
        struct stat st;
        if (stat(row->path, &st) == 0 && S_ISREG(st.st_mode)) continue;
        FILE *file = fopen(row->path, "we");
        if (file == nullptr) {
            OLIBC_ERR_SET(OERR_OPEN);
            return -1;
        }
        // Read-only for all: the file only carries locks, never data.
        if (fchmod(fileno(file), 0444) != 0) ORVA_LOG_ERR("fchmod failed, %m");
        (void)fclose(file);
    }
    return 0;
}

extern "C" int OLIBCFileLock(uint32_t mask, int timeout) {
    if (timeout < -1) {
        OLIBC_ERR_SET(OERR_LOCK);
        return -1;
    }
    if (OLIBCFileLockCheckDir() != 0) return -1;
    const uint32_t wanted = mask & ~static_cast<uint32_t>(OLIBC_LOCK_OP_MASK);
    const int op = static_cast<int>(mask & OLIBC_LOCK_OP_MASK);
    const long long limit = static_cast<long long>(timeout) * 100;
    long long waited = 0;
    for (;;) {
        switch (TryLockRows(wanted, op)) {
            case Attempt::kHeld:
                return 0;
            case Attempt::kUpgrade:
                OLIBC_ERR_SET(OERR_LOCK);
                return -1;
            case Attempt::kBusy:
                break;
        }
        // No sleep after the last attempt: it could not change the outcome.
        if (timeout == 0 || (timeout != -1 && waited + kRetryStep > limit)) break;
        struct timespec pause = {0, kRetrySleepNs};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        waited += kRetryStep;
    }
    OLIBC_ERR_SET(OERR_LOCK);
    return -1;
}

extern "C" int OLIBCFileUnlock(uint32_t mask) {
    return ReleaseRows(mask & ~static_cast<uint32_t>(OLIBC_LOCK_OP_MASK));
}

extern "C" int OLIBCFileLockTableClose(void) { return t_table.CloseAll(); }
