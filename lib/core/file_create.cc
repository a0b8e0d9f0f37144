// Fresh files at fixed names.
#include "lib/core/file_create.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace {

// Directories nested deeper than this are not descended into: the entry is renamed aside.
constexpr int kMaxDepth = 64;
// Scans of one directory: entries added meanwhile by someone else are looked for again, but
// not for ever.
constexpr int kScans = 3;
// Rounds of removal and exclusive creation: a name taken again in between is cleared again.
constexpr int kRounds = 3;

bool RemoveEntry(int dir, const char *name, int depth);

// Removes the directory name in dir with everything in it. The directory is opened with
// O_NOFOLLOW and O_DIRECTORY and its entries are removed relative to that descriptor, so a
// link inside (or put in its place meanwhile) is removed as a link, never followed.
bool RemoveTree(int dir, const char *name, int depth) {
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return false;
    }
    orva::UniqueFd fd(openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        // Replaced by something else since: that loses its name only.
        if (errno == ENOTDIR || errno == ELOOP)
            return unlinkat(dir, name, 0) == 0 || errno == ENOENT;
        return false;
    }
    orva::UniqueDir stream(fdopendir(fd.Get()));
    if (!stream) return false;
    const int inside = fd.Release();
    for (int scan = 0; scan < kScans; ++scan) {
        rewinddir(stream.get());
        bool removed_all = true;
        while (const struct dirent *entry = readdir(stream.get())) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            if (!RemoveEntry(inside, entry->d_name, depth + 1)) removed_all = false;
        }
        if (!removed_all) return false;
        if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
    }
    return false;
}

// Removes the entry name in dir, whatever it is, without following it.
bool RemoveEntry(int dir, const char *name, int depth) {
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    return RemoveTree(dir, name, depth);
}

// Renames what could not be removed to a new name beside it, never over an existing entry.
bool MoveAside(int dir, const char *name) {
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        char aside[NAME_MAX + 1];
        snprintf(aside, sizeof aside, ".%.200s.aside.%ld.%ld.%u", name, static_cast<long>(getpid()),
                 static_cast<long>(now.tv_nsec), attempt);
        if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) == 0 || errno == ENOENT) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Opens the directory that holds path's last name, and points *name at that name. -1 with the
// error state set: OERR_PARAM for a path with no name of its own ("", "/", ".", ".."),
// OERR_OPEN when the directory cannot be opened.
int OpenParent(const char *path, const char **name) {
    if (path == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    const char *slash = strrchr(path, '/');
    const std::string dir_path = slash == nullptr ? "."
                                 : slash == path  ? "/"
                                                  : std::string(path, slash);
    *name = slash == nullptr ? path : slash + 1;
    if ((*name)[0] == '\0' || strcmp(*name, ".") == 0 || strcmp(*name, "..") == 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    int dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) OLIBC_ERR_SET(OERR_OPEN);
    return dir;
}

}  // namespace

extern "C" int OLIBCFileRemoveTree(const char *path) {
    const char *name = nullptr;
    orva::UniqueFd dir(OpenParent(path, &name));
    if (!dir) {
        // Nothing can lie under a directory that is not there.
        return errno == ENOENT && OLIBCErrGet() == OERR_OPEN ? 0 : -1;
    }
    if (RemoveEntry(dir.Get(), name, 0)) return 0;
    OLIBC_ERR_SET(OERR_OPEN);
    return -1;
}

extern "C" int OLIBCFileOwnDir(const char *path, mode_t mode) {
    const char *name = nullptr;
    orva::UniqueFd dir(OpenParent(path, &name));
    if (!dir) return -1;
    // Each round moves aside, creates or takes what it finds: it takes two to replace an entry.
    for (int round = 0; round < 2 * kRounds; ++round) {
        orva::UniqueFd fd(openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (fd) {
            if (fstat(fd.Get(), &st) != 0) break;
            if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
                return fd.Release();
            }
        } else if (errno == ENOENT) {
            // Someone else may create the name in between: it is looked at again.
            if (mkdirat(dir.Get(), name, mode) != 0 && errno != EEXIST) break;
            continue;
        } else if (errno != ENOTDIR && errno != ELOOP) {
            break;
        }
        if (!MoveAside(dir.Get(), name)) break;
    }
    OLIBC_ERR_SET(OERR_OPEN);
    return -1;
}

extern "C" int OLIBCFileCreateFresh(const char *path, mode_t mode) {
    const char *name = nullptr;
    orva::UniqueFd dir(OpenParent(path, &name));
    if (!dir) return -1;
    for (int round = 0; round < kRounds; ++round) {
        if (!RemoveEntry(dir.Get(), name, 0) && !MoveAside(dir.Get(), name)) {
            OLIBC_ERR_SET(OERR_OPEN);
            return -1;
        }
        int fd = openat(dir.Get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    OLIBC_ERR_SET(OERR_OPEN);
    return -1;
}
