/*
 * Tests the thread-local lock table and OLIBCFileLock/OLIBCFileUnlock against real flock locks.
 * Each test that touches lock files runs in a forked child with a private tmpfs on /run. Other
 * processes stand in for the appliance's programs: Holder keeps a lock file taken until released,
 * and BusyForOthers asks whether a fresh process would be refused. Masks follow the header's
 * values, so 0x105 is the host bit 0x100 with LOCK_SH|LOCK_NB (1|4), and 0x106 is the same bit
 * with LOCK_EX|LOCK_NB.
 */
#include "lib/core/file_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "lib/core/error.h"

namespace {

constexpr char kHostLock[] = "/run/orvasdk/lock/lock_host";

// Counts the entries of /proc/self/fd other than "." and "..". The count includes the descriptor
// the listing itself holds, which is the same on every call, so two counts compare fairly. Returns
// -1 when /proc cannot be opened.
int CountOpenFds() {
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lock directory is a fixed path. Each test runs in a forked child with its own mount
// namespace and a fresh tmpfs on /run, so the host's lock files are never touched and every
// test starts with an empty lock table.
void RunWithPrivateLockDir(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) {
            fprintf(stderr, "unshare(CLONE_NEWNS) failed (%s): these tests need root\n",
                    strerror(errno));
            _exit(2);
        }
        // Making the whole tree private first keeps the tmpfs mounted on /run from propagating
        // back to the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            mkdir("/run/orvasdk", 0755) != 0 || mkdir(OLIBC_LOCK_DIR, 0755) != 0) {
            fprintf(stderr, "cannot mount a private /run (%s)\n", strerror(errno));
            _exit(2);
        }
        body();
        fflush(nullptr);
        // Exit code 2 is kept for setup faults, so the parent can tell a missing privilege from a
        // failed check; 1 means a check in this process failed.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "test child died, status " << status;
    ASSERT_NE(WEXITSTATUS(status), 2) << "no private mount namespace: the lock tests need root";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures reported by the test child above";
}

// Another process holding a lock file with flock; it lets go when released, or by itself
// after hold_ms milliseconds.
class Holder {
  public:
    // The child opens the file read-only without O_CREAT, so the lock file must already exist. It
    // reports 'y' or 'n' on the ready pipe, and held() stays false when the pipes or the lock
    // could not be had.
    Holder(const char *path, int op, int hold_ms = -1) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            int fd = open(path, O_RDONLY);
            char ok = (fd >= 0 && flock(fd, op) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // With hold_ms set, the child exits on its own and its exit drops the lock. Otherwise
            // it waits until the parent closes the release pipe, and its read then sees end of
            // file.
            if (hold_ms >= 0) {
                usleep(static_cast<useconds_t>(hold_ms) * 1000);
            } else {
                (void)!read(release[0], &ok, 1);
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        release_fd_ = release[1];
        char ok = 'n';
        // Blocks until the child has tried the lock, so the test goes on only once the holder's
        // state is settled.
        held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~Holder() { Release(); }
    bool held() const { return held_; }
    // Closing the only write end wakes the child, and waiting for it means the lock is gone once
    // Release returns.
    void Release() {
        if (release_fd_ >= 0) close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool held_ = false;
};

// Whether another process would be refused the lock file with operation op.
bool BusyForOthers(const char *path, int op) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) _exit(2);
        // Exit 0 means the lock was granted, 1 that it is held elsewhere, and 2 that the probe
        // itself failed. A granted lock ends when the probe exits.
        _exit(flock(fd, op | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? 1 : 2));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "probe failed";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

const LockEntry *HostRow() {
    for (const LockEntry *row = OLIBCFileLockTableGet(); row->bit != 0; ++row) {
        if (row->bit == OLIBC_LOCK_HOST) return row;
    }
    return nullptr;
}

// Needs no private directory because it only reads the table. Tests that take locks do so in
// forked children, so this process's table still shows no stream and a zero count. The rows are
// not in bit order: lock_orvainfo (0x800) comes first, and row 28 is the terminator.
TEST(LockTable, HoldsTheTwentyEightLockFilesInOrder) {
    static const struct {
        uint32_t bit;
        const char *name;
    } kRows[] = {
        {0x800, "lock_orvainfo"},
        {0x10, "lock_pw"},
        {0x20, "lock_gr"},
        {0x80, "lock_rc"},
        {0x100, "lock_host"},
        {0x40, "lock_smb"},
        {0x200, "lock_exports"},
        {0x400, "lock_nw"},
        {0x1000, "lock_apple"},
        {0x2000, "lock_snmp"},
        {0x4000, "lock_win"},
        {0x8000, "lock_tapebkp"},
        {0x10000, "lock_connect"},
        {0x20000, "lock_usbidmap"},
        {0x40000, "lock_duseruid"},
        {0x80000, "lock_dusergid"},
        {0x100000, "lock_fstab"},
        {0x200000, "lock_hotswap"},
        {0x400000, "lock_space"},
        {0x800000, "lock_ttys1"},
        {0x1000000, "lock_srvmgr"},
        {0x2000000, "lock_orvamount"},
        {0x4000000, "lock_lunbkptask"},
        {0x8000000, "lock_lunbkp_env"},
        {0x10000000, "lock_pkg"},
        {0x20000000, "lock_ftp_currlog"},
        {0x40000000, "lock_sshd_refernce"},
        {0x80000000, "lock_sftp_currlog"},
    };
    const LockEntry *table = OLIBCFileLockTableGet();
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
        SCOPED_TRACE(kRows[i].name);
        EXPECT_EQ(table[i].bit, kRows[i].bit);
        EXPECT_EQ(std::string(table[i].path), std::string("/run/orvasdk/lock/") + kRows[i].name);
        EXPECT_EQ(table[i].stream, nullptr);
        EXPECT_EQ(table[i].count, 0);
    }
    EXPECT_EQ(table[28].bit, 0u);
}

TEST(FileLock, CompetingExclusiveHolderFailsTheSharedLockAfterTheTimeout) {
    RunWithPrivateLockDir([] {
        ASSERT_EQ(OLIBCFileLockCheckDir(), 0);
        Holder holder(kHostLock, LOCK_EX);
        ASSERT_TRUE(holder.held());
        auto start = std::chrono::steady_clock::now();
        OLIBCErrSet(0, nullptr, 0);
        // Against an exclusive holder, every shared non-blocking attempt fails, so the call keeps
        // retrying until its 5 s timeout; that timeout is the lower bound on the elapsed time.
        EXPECT_EQ(OLIBCFileLock(0x105, 5), -1);
        double elapsed = SecondsSince(start);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_LOCK));
        EXPECT_GE(elapsed, 4.9);
        EXPECT_LT(elapsed, 15.0);
        EXPECT_EQ(HostRow()->stream, nullptr);
        EXPECT_EQ(HostRow()->count, 0);
    });
}

TEST(FileLock, SharedLockIsTakenOnceTheHolderLetsGo) {
    RunWithPrivateLockDir([] {
        ASSERT_EQ(OLIBCFileLockCheckDir(), 0);
        // The holder lets go after 300 ms, well inside the 5 s the call keeps retrying.
        Holder holder(kHostLock, LOCK_EX, 300);
        ASSERT_TRUE(holder.held());
        ASSERT_EQ(OLIBCFileLock(0x105, 5), 0);
        EXPECT_NE(HostRow()->stream, nullptr);
        EXPECT_EQ(HostRow()->count, 1);
        // The row keeps the operation bits of the take: 0x105 & 0xF is 5.
        EXPECT_EQ(HostRow()->mode, 5);
        // Another process is refused an exclusive lock but granted a shared one, since shared
        // locks coexist.
        EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_EX));
        EXPECT_FALSE(BusyForOthers(kHostLock, LOCK_SH));
        EXPECT_EQ(OLIBCFileUnlock(0x100), 0);
        EXPECT_FALSE(BusyForOthers(kHostLock, LOCK_EX));
    });
}

TEST(FileLock, NestedTakesCountAndTheLastUnlockReleases) {
    RunWithPrivateLockDir([] {
        // Counted before any lock file is open; the last check then shows the stream was closed
        // again. The first OLIBCFileLock makes the lock files with no prior OLIBCFileLockCheckDir.
        const int fds = CountOpenFds();
        ASSERT_EQ(OLIBCFileLock(0x105, 0), 0);
        ASSERT_EQ(OLIBCFileLock(0x105, 0), 0);
        EXPECT_EQ(HostRow()->count, 2);
        EXPECT_EQ(OLIBCFileUnlock(0x105), 0);  // the operation bits are ignored
        EXPECT_EQ(HostRow()->count, 1);
        EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_EX));
        EXPECT_EQ(OLIBCFileUnlock(0x100), 0);
        EXPECT_EQ(HostRow()->stream, nullptr);
        EXPECT_EQ(HostRow()->count, 0);
        EXPECT_FALSE(BusyForOthers(kHostLock, LOCK_EX));
        EXPECT_EQ(OLIBCFileUnlock(0x100), 0);  // not held: nothing to do
        EXPECT_EQ(CountOpenFds(), fds);
    });
}

TEST(FileLock, HeldSharedLockIsNotUpgradedToExclusive) {
    static const struct {
        uint32_t first, second;
    } kCases[] = {{0x105, 0x106}, {0x101, 0x102}, {0x105, 0x102}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
        RunWithPrivateLockDir([&c] {
            ASSERT_EQ(OLIBCFileLock(c.first, 0), 0);
            auto start = std::chrono::steady_clock::now();
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(OLIBCFileLock(c.second, 5), -1);
            EXPECT_LT(SecondsSince(start), 2.0) << "must fail at once, not at the timeout";
            EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_LOCK));
            EXPECT_EQ(HostRow()->count, 1);
            // The row keeps the first call's operation, for example 5 for 0x105 and 1 for 0x101.
            EXPECT_EQ(HostRow()->mode, static_cast<int32_t>(c.first & 0xF));
            EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_EX));
            EXPECT_FALSE(BusyForOthers(kHostLock, LOCK_SH));
        });
    }
}

TEST(FileLock, FailedCallLeavesEarlierLocksAsTheyWere) {
    RunWithPrivateLockDir([] {
        ASSERT_EQ(OLIBCFileLock(0x106, 0), 0);  // host, exclusive
        // Makes sure lock_pw exists, since Holder opens it without creating it.
        ASSERT_EQ(OLIBCFileLockCheckDir(), 0);
        Holder holder("/run/orvasdk/lock/lock_pw", LOCK_EX);
        ASSERT_TRUE(holder.held());
        // 0x116 is host 0x100, pw 0x10 and LOCK_EX|LOCK_NB. The host take would only nest and pw
        // is refused, so the nested level must be undone while the earlier exclusive hold stays.
        // Row 1 below is lock_pw.
        EXPECT_EQ(OLIBCFileLock(0x116, 0), -1);  // host (nested) and pw (busy)
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_LOCK));
        EXPECT_EQ(HostRow()->count, 1);
        EXPECT_NE(HostRow()->stream, nullptr);
        EXPECT_EQ(OLIBCFileLockTableGet()[1].stream, nullptr);  // lock_pw
        EXPECT_EQ(OLIBCFileLockTableGet()[1].count, 0);
        EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_SH));
    });
}

TEST(FileLock, TimeoutZeroTriesOnceWithoutSleeping) {
    RunWithPrivateLockDir([] {
        ASSERT_EQ(OLIBCFileLockCheckDir(), 0);
        Holder holder(kHostLock, LOCK_EX);
        ASSERT_TRUE(holder.held());
        // Ten calls: a single 50 ms retry in each would add up to half a second.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            OLIBCErrSet(0, nullptr, 0);
            EXPECT_EQ(OLIBCFileLock(0x105, 0), -1);
            EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_LOCK));
        }
        EXPECT_LT(SecondsSince(start), 0.5);
        EXPECT_EQ(HostRow()->stream, nullptr);
    });
}

TEST(FileLock, NegativeTimeoutOtherThanMinusOneFailsWithoutTrying) {
    RunWithPrivateLockDir([] {
        OLIBCErrSet(0, nullptr, 0);
        // -2 is neither -1 (no limit) nor a count of seconds.
        EXPECT_EQ(OLIBCFileLock(0x105, -2), -1);
        EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_LOCK));
        struct stat st;
        EXPECT_NE(stat(kHostLock, &st), 0) << "no lock file may be made";
    });
}

TEST(FileLock, MissingLockFilesAreCreatedReadOnly) {
    RunWithPrivateLockDir([] {
        // One take leaves every row's file present, empty, regular and mode 0444. flock needs only
        // an open descriptor, so read-only files still lock.
        ASSERT_EQ(OLIBCFileLock(0x105, 0), 0);
        ASSERT_EQ(OLIBCFileUnlock(0x100), 0);
        for (const LockEntry *row = OLIBCFileLockTableGet(); row->bit != 0; ++row) {
            SCOPED_TRACE(row->path);
            struct stat st;
            ASSERT_EQ(stat(row->path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0444u);
            EXPECT_EQ(st.st_size, 0);
        }
        // The lock was released first, so the file can be removed, and the next take must create
        // it again.
        ASSERT_EQ(unlink(kHostLock), 0);
        ASSERT_EQ(OLIBCFileLock(0x105, 0), 0);
        struct stat st;
        ASSERT_EQ(stat(kHostLock, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_EX));
        EXPECT_EQ(OLIBCFileUnlock(0x100), 0);
    });
}

TEST(FileLock, UnusableLockFileOrDirectoryFailsWithoutLeaking) {
    static const struct {
        const char *name;
        const char *setup;  // shell commands that spoil the lock directory
    } kCases[] = {
        {"lock file is a directory", "mkdir /run/orvasdk/lock/lock_host"},
        {"lock file links into a missing directory",
         "ln -s /run/nowhere/x /run/orvasdk/lock/lock_host"},
        {"lock directory deleted", "rm -rf /run/orvasdk/lock"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        RunWithPrivateLockDir([&c] {
            // The setup runs in a shell. Descriptors are counted after it, so only those of the
            // calls below are compared.
            ASSERT_EQ(system(c.setup), 0);
            const int fds = CountOpenFds();
            OLIBCErrSet(0, nullptr, 0);
            // Each setup leaves lock_host impossible to open as a regular file, which the call
            // reports as OERR_OPEN rather than as a busy lock.
            EXPECT_EQ(OLIBCFileLock(0x105, 1), -1);
            EXPECT_EQ(OLIBCErrGet(), static_cast<uint32_t>(OERR_OPEN));
            EXPECT_EQ(OLIBCFileLockCheckDir(), -1);
            EXPECT_EQ(CountOpenFds(), fds);
            EXPECT_EQ(HostRow()->stream, nullptr);
        });
    }
}

TEST(FileLock, ForkedChildHoldsNoneOfTheParentsLocks) {
    RunWithPrivateLockDir([] {
        // The parent holds the host lock exclusively, and the child inherits the table through
        // fork.
        ASSERT_EQ(OLIBCFileLock(0x106, 0), 0);
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (const LockEntry *row = OLIBCFileLockTableGet(); row->bit != 0; ++row) {
                if (row->stream != nullptr || row->count != 0) bad |= 1;
            }
            // Unlocking a lock the child does not hold must succeed without touching anything.
            if (OLIBCFileUnlock(0x100) != 0) bad |= 2;
            // Without the fork handler this would only raise a count and succeed.
            if (OLIBCFileLock(0x106, 0) != -1) bad |= 4;
            _exit(bad);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // flock locks belong to the open file description that fork shares, so an unlock through
        // the child's copy would also drop the parent's lock.
        EXPECT_TRUE(BusyForOthers(kHostLock, LOCK_SH)) << "the child's unlock released ours";
        EXPECT_EQ(HostRow()->count, 1);
        EXPECT_EQ(OLIBCFileUnlock(0x100), 0);
    });
}

TEST(FileLock, EachThreadHasItsOwnTableAndReleasesItsLocksWhenItEnds) {
    RunWithPrivateLockDir([] {
        // The thread ends without unlocking. Its exit must close its lock file so the lock is free
        // for others, while the main thread's own row never held it.
        std::thread([] {
            EXPECT_EQ(OLIBCFileLock(0x106, 0), 0);
            EXPECT_NE(HostRow()->stream, nullptr);
        }).join();
        EXPECT_EQ(HostRow()->stream, nullptr);
        EXPECT_FALSE(BusyForOthers(kHostLock, LOCK_EX));
    });
}

}  // namespace
