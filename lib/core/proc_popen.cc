// Pipe streams to and from child programs, and the retrying read and write wrappers.
//
// Every open pipe stream is kept in one process-wide list, so that each new pipe child can
// close the caller's ends of the other pipes: a child holding another pipe's write end
// would keep that pipe's reader from ever seeing end of file.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"
#include "lib/core/proc_internal.h"

namespace {

struct PipeRecord {
    FILE *stream;
    int pid;
    PipeRecord *next;
};

// Newest first. Guarded by g_list_lock, which is also held across the fork so that a child
// sees a consistent list.
PipeRecord *g_pipes = nullptr;
std::atomic<int> g_list_lock{0};

constexpr int kSpinTries = 65536;

class ListLock {
  public:
    ListLock() {
        for (;;) {
            for (int i = 0; i <= kSpinTries; ++i) {
                if (g_list_lock.exchange(1, std::memory_order_acquire) == 0) return;
            }
            sched_yield();
        }
    }
    ~ListLock() { Release(); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
    static void Release() { g_list_lock.store(0, std::memory_order_release); }
};

struct PipeMode {
    bool read = false;
    bool write = false;
    bool stderr_only = false;   // E
    bool both = false;          // B
    bool keep_cloexec = false;  // e
};

bool ParseMode(const char *text, PipeMode *mode) {
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
            case 'r':
                mode->read = true;
                break;
            case 'w':
                mode->write = true;
                break;
            case 'E':
                mode->stderr_only = true;
                break;
            case 'B':
                mode->both = true;
                break;
            case 'e':
                mode->keep_cloexec = true;
                break;
            default:
                return false;
        }
    }
    return mode->read != mode->write;
}

void ClearCloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) {
        ORVA_LOG_ERR("fcntl failed, %m");
    }
}

// Makes child_end the descriptor target; dup2 clears close-on-exec on the copy.
void PlaceOn(int child_end, int target) {
    if (child_end == target) {
        ClearCloexec(target);
    } else {
        (void)dup2(child_end, target);
    }
}

[[noreturn]] void RunPipeChild(const PipeMode &mode, int child_end, const char *path,
                               char *const argv[]) {
    ListLock::Release();  // this process's copy, taken by the parent before the fork
    unsigned to_null;
    if (mode.read) {
        const bool out = !mode.stderr_only;
        const bool err = mode.stderr_only || mode.both;
        if (out) PlaceOn(child_end, STDOUT_FILENO);
        if (err) PlaceOn(child_end, STDERR_FILENO);
        to_null = 0x1 | (out ? 0 : 0x2) | (err ? 0 : 0x4);
    } else {
        PlaceOn(child_end, STDIN_FILENO);
        to_null = 0x6;
    }
    orva::proc::NullStdio(to_null);
    for (PipeRecord *rec = g_pipes; rec != nullptr; rec = rec->next) {
        const int fd = fileno(rec->stream);
        if (fd > 2) (void)close(fd);
    }
    execv(path, argv);
    _exit(127);
}

}  // namespace

extern "C" FILE *OLIBCProcPopen(const char *path, const char *mode_text, char *const argv[]) {
    PipeMode mode;
    if (path == nullptr || mode_text == nullptr || argv == nullptr ||
        !ParseMode(mode_text, &mode)) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        OLIBC_ERR_SET(OERR_SYSCALL);
        return nullptr;
    }
    orva::UniqueFd caller_end(mode.read ? ends[0] : ends[1]);
    orva::UniqueFd child_end(mode.read ? ends[1] : ends[0]);
    std::unique_ptr<PipeRecord> record(new (std::nothrow) PipeRecord{nullptr, -1, nullptr});
    if (!record) {
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    pid_t pid;
    {
        ListLock lock;
        pid = fork();
        if (pid == 0) RunPipeChild(mode, child_end.Get(), path, argv);
        record->pid = pid;
    }
    child_end.Reset();
    if (pid < 0) {
        OLIBC_ERR_SET(OERR_FORK);
        return nullptr;
    }
    if (!mode.keep_cloexec) ClearCloexec(caller_end.Get());
    FILE *stream = fdopen(caller_end.Get(), mode.read ? "r" : "w");
    if (stream == nullptr) {
        OLIBC_ERR_SET(OERR_OPEN);
        // The child is already running: end its pipe and reap it rather than leave a
        // zombie. A reader gets end of file, a writer SIGPIPE.
        caller_end.Reset();
        int status;
        (void)orva::proc::WaitChild(pid, &status);
        return nullptr;
    }
    (void)caller_end.Release();
    record->stream = stream;
    {
        ListLock lock;
        record->next = g_pipes;
        g_pipes = record.release();
    }
    return stream;
}

extern "C" FILE *OLIBCPopen(const char *path, const char *mode, ...) {
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, mode);
    try {
        argv.push_back(const_cast<char *>(path));
        while (char *arg = va_arg(ap, char *)) argv.push_back(arg);
        argv.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        va_end(ap);
        OLIBC_ERR_SET(OERR_NOMEM);
        return nullptr;
    }
    va_end(ap);
    return OLIBCProcPopen(path, mode, argv.data());
}

extern "C" int OLIBCPclose(FILE *stream) {
    if (stream == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    int pid = -1;
    {
        // The stream is closed under the lock: once out of the list, its descriptor must
        // not be inherited by a pipe child started meanwhile.
        ListLock lock;
        for (PipeRecord **link = &g_pipes; *link != nullptr; link = &(*link)->next) {
            if ((*link)->stream != stream) continue;
            std::unique_ptr<PipeRecord> record(*link);
            *link = record->next;
            (void)fclose(record->stream);
            pid = record->pid;
            break;
        }
    }
    if (pid < 0) {
        OLIBC_ERR_SET(OERR_NOT_CHILD);
        return -1;
    }
    int status = 0;
    if (orva::proc::WaitChild(pid, &status) < 0) {
        if (errno == ECHILD) return 0;
        OLIBC_ERR_SET(OERR_NOT_CHILD);
        return -1;
    }
    return status;
}

extern "C" char *OLIBCProcFgets(char *buffer, int size, FILE *stream) {
    if (buffer == nullptr || size <= 0 || stream == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return nullptr;
    }
    const int saved_errno = errno;
    char *result = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = fgets(buffer, size, stream);
        if (result != nullptr || errno != EINTR) break;
    }
    errno = saved_errno;
    return result;
}

extern "C" ssize_t OLIBCProcWrite(int fd, const void *buffer, size_t length) {
    if (buffer == nullptr || length == 0 || fd < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const int saved_errno = errno;
    ssize_t result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = write(fd, buffer, length);
        if (result >= 0 || errno != EINTR) break;
    }
    errno = saved_errno;
    return result;
}
