// Crash-safe replacement of files: temporaries, syncs, renames, and the sweep of leftovers.
#include "lib/core/file_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace {

constexpr size_t kPrefixLength = sizeof(OLIBC_REPLACE_PREFIX) - 1;
// Room kept free beside the data: indirect blocks, directory blocks.
constexpr unsigned long long kRoomMargin = 64 * 1024;

std::string DirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool TempOf(const char *path, std::string *out) {
    char buf[4096];
    if (OLIBCFileReplaceTempPath(path, buf, sizeof buf) != 0) return false;
    *out = buf;
    return true;
}

// fsync with the error state set and errno kept.
int SyncOpened(const char *path, int flags) {
    orva::UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (fd.Get() < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    if (fsync(fd.Get()) != 0) {
        int err = errno;
        OLIBC_ERR_SET(OERR_WRITE);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int OLIBCFileReplaceTempPath(const char *path, char *out, size_t size) {
    if (path == nullptr || out == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0') {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    int dir_len = static_cast<int>(name - path);
    int n = snprintf(out, size, "%.*s%s%s", dir_len, path, OLIBC_REPLACE_PREFIX, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        OLIBC_ERR_SET(OERR_BUFFER_SMALL);
        return -1;
    }
    return 0;
}

extern "C" int OLIBCFileSync(const char *path) {
    if (path == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    return SyncOpened(path, O_RDONLY | O_NOFOLLOW);
}

extern "C" int OLIBCFileSyncDir(const char *dir) {
    if (dir == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    return SyncOpened(dir, O_RDONLY | O_DIRECTORY);
}

extern "C" int OLIBCFileReplaceCommit(const char *const *paths, int count) {
    if (paths == nullptr || count < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    std::vector<std::string> temps;
    std::vector<std::string> dirs;
    for (int i = 0; i < count; ++i) {
        std::string temp;
        if (paths[i] == nullptr || !TempOf(paths[i], &temp)) {
            OLIBC_ERR_SET(OERR_PARAM);
            return -1;
        }
        // A temporary that is not on the device yet could be renamed into a name whose old
        // content the crash has already taken away.
        if (OLIBCFileSync(temp.c_str()) != 0) return -1;
        temps.push_back(std::move(temp));
        std::string dir = DirOf(paths[i]);
        bool seen = false;
        for (const std::string &d : dirs) seen = seen || d == dir;
        if (!seen) dirs.push_back(std::move(dir));
    }
    for (int i = 0; i < count; ++i) {
        if (rename(temps[static_cast<size_t>(i)].c_str(), paths[i]) != 0) {
            int err = errno;
            OLIBC_ERR_SET(OERR_RENAME);
            errno = err;
            return -1;
        }
    }
    for (const std::string &dir : dirs) {
        if (OLIBCFileSyncDir(dir.c_str()) != 0) return -1;
    }
    return 0;
}

extern "C" int OLIBCFileReplaceContent(const char *path, const void *data, size_t len,
                                       mode_t mode) {
    std::string temp;
    if (path == nullptr || (data == nullptr && len > 0) || !TempOf(path, &temp)) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    orva::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    bool written = orva::WriteAll(fd.Get(), static_cast<const char *>(data), len) &&
                   fchmod(fd.Get(), mode) == 0 && fsync(fd.Get()) == 0;
    int err = errno;
    if (fd.Close() != 0) {
        err = errno;
        written = false;
    }
    if (!written) {
        unlink(temp.c_str());
        OLIBC_ERR_SET(OERR_WRITE);
        errno = err;
        return -1;
    }
    if (rename(temp.c_str(), path) != 0) {
        err = errno;
        unlink(temp.c_str());
        OLIBC_ERR_SET(OERR_RENAME);
        errno = err;
        return -1;
    }
    return OLIBCFileSyncDir(DirOf(path).c_str());
}

extern "C" int OLIBCFileReplaceRoom(const char *dir, unsigned long long bytes) {
    struct statfs fs;
    if (dir == nullptr || statfs(dir, &fs) != 0) {
        OLIBC_ERR_SET(OERR_STAT);
        return -1;
    }
    unsigned long long free_bytes =
        static_cast<unsigned long long>(fs.f_bfree) * static_cast<unsigned long long>(fs.f_bsize);
    return free_bytes >= bytes + kRoomMargin ? 1 : 0;
}

extern "C" int OLIBCFileReplaceSweep(const char *dir) {
    if (dir == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    orva::UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    orva::UniqueFd listing(dup(fd.Get()));
    orva::UniqueDir d(listing ? fdopendir(listing.Get()) : nullptr);
    if (d) (void)listing.Release();  // the stream owns it now
    if (!d) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    std::vector<std::string> names;
    while (dirent *de = readdir(d.get())) {
        if (strncmp(de->d_name, OLIBC_REPLACE_PREFIX, kPrefixLength) == 0) {
            names.emplace_back(de->d_name);
        }
    }
    d.reset();
    int removed = 0;
    bool failed = false;
    for (const std::string &name : names) {
        if (unlinkat(fd.Get(), name.c_str(), 0) == 0) {
            ++removed;
        } else if (errno != ENOENT) {
            failed = true;
        }
    }
    if (removed > 0 && fsync(fd.Get()) != 0) failed = true;
    if (failed) {
        OLIBC_ERR_SET(OERR_WRITE);
        return -1;
    }
    return removed;
}
