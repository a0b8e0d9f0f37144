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

#include <algorithm>
#include <string>
#include <vector>

#include "lib/core/error.h"
#include "lib/core/owned.h"

namespace {

constexpr size_t kPrefixLength = sizeof(OLIBC_REPLACE_PREFIX) - 1;
constexpr size_t kKeepPrefixLength = sizeof(OLIBC_REPLACE_KEEP_PREFIX) - 1;
// Room kept free beside the data: directory blocks.
constexpr unsigned long long kRoomMargin = 64 * 1024;
// The filesystem whose files need no blocks of their own to map them (the table does).
constexpr unsigned long kFatMagic = 0x4d44;
// Blocks an ext2 inode addresses directly, before its indirect blocks.
constexpr unsigned long long kDirectBlocks = 12;

// Blocks a file of size bytes takes on a filesystem of block-byte blocks: its data, and as ext2
// maps it, the single, double and triple indirect blocks (a filesystem with extents needs
// fewer).
unsigned long long BlocksFor(unsigned long long size, unsigned long long block, bool mapped) {
    const unsigned long long data = (size + block - 1) / block;
    if (!mapped || data <= kDirectBlocks) return data;
    const unsigned long long per = block / 4;  // block numbers in one indirect block
    auto up = [](unsigned long long n, unsigned long long d) { return (n + d - 1) / d; };
    unsigned long long rest = data - kDirectBlocks;
    unsigned long long map = 1;  // the single indirect block
    rest = rest > per ? rest - per : 0;
    if (rest > 0) {
        const unsigned long long doubly = std::min(rest, per * per);
        map += 1 + up(doubly, per);
        rest -= doubly;
    }
    if (rest > 0) map += 1 + up(rest, per * per) + up(rest, per);
    return data + map;
}

std::string DirOf(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "<directory>/<prefix><name>" of path; false when path names no file.
bool Prefixed(const char *path, const char *prefix, std::string *out) {
    const char *slash = strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (*name == '\0') return false;
    *out = std::string(path, static_cast<size_t>(name - path)) + prefix + name;
    return true;
}

bool TempOf(const char *path, std::string *out) {
    char buf[4096];
    if (OLIBCFileReplaceTempPath(path, buf, sizeof buf) != 0) return false;
    *out = buf;
    return true;
}

// The second name an old file keeps while its replacement is renamed over it.
bool KeepOf(const char *path, std::string *out) {
    return Prefixed(path, OLIBC_REPLACE_KEEP_PREFIX, out);
}

// Whether link(2) failed because the filesystem has no hard links (vfat), not for a fault.
bool NoHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// fsync (or syncfs, for the whole filesystem) with the error state set and errno kept.
int SyncOpened(const char *path, int flags, bool whole_filesystem = false) {
    orva::UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (fd.Get() < 0) {
        OLIBC_ERR_SET(OERR_OPEN);
        return -1;
    }
    if ((whole_filesystem ? syncfs(fd.Get()) : fsync(fd.Get())) != 0) {
        int err = errno;
        OLIBC_ERR_SET(OERR_WRITE);
        errno = err;
        return -1;
    }
    return 0;
}

// Makes a directory's entries durable on the medium. fsync of a directory on ext2 (the ext4
// driver without a journal) writes the directory's blocks but sends the disk no cache flush when
// the directory's inode is clean, as it is after a rename, and leaves the inode-table blocks to
// the next writeback: a block-write log of a run shows the renames and the freed inodes of the
// files they replaced reaching the disk with no flush in between. syncfs writes the
// filesystem's metadata and flushes; its flush may leave while its own writes are still on the
// way, so a second one follows them (a flush with nothing new to write costs nothing).
int FlushDir(const char *dir) {
    if (SyncOpened(dir, O_RDONLY | O_DIRECTORY) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (SyncOpened(dir, O_RDONLY | O_DIRECTORY, true) != 0) return -1;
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

extern "C" int OLIBCFileSyncFs(const char *path) {
    if (path == nullptr) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    return SyncOpened(path, O_RDONLY, true);
}

extern "C" int OLIBCFileReplaceCommit(const char *const *paths, int count) {
    if (paths == nullptr || count < 0) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    std::vector<std::string> temps;
    std::vector<std::string> keeps;
    std::vector<std::string> dirs;
    for (int i = 0; i < count; ++i) {
        std::string temp;
        std::string keep;
        if (paths[i] == nullptr || !TempOf(paths[i], &temp) || !KeepOf(paths[i], &keep)) {
            OLIBC_ERR_SET(OERR_PARAM);
            return -1;
        }
        // A temporary that is not on the device yet could be renamed into a name whose old
        // content the crash has already taken away.
        if (OLIBCFileSync(temp.c_str()) != 0) return -1;
        temps.push_back(std::move(temp));
        keeps.push_back(std::move(keep));
        std::string dir = DirOf(paths[i]);
        bool seen = false;
        for (const std::string &d : dirs) seen = seen || d == dir;
        if (!seen) dirs.push_back(std::move(dir));
    }
    // The old files' second names, so that no rename frees an inode. Those made go again if
    // the commit stops before its renames; after them, only once the renames are durable (a
    // leftover is swept by the next Plan or OLIBCFileReplaceSweep).
    std::vector<std::string> kept;
    auto drop_kept = [&kept]() {
        const int saved = errno;
        for (const std::string &k : kept) (void)unlink(k.c_str());
        errno = saved;
    };
    for (int i = 0; i < count; ++i) {
        const char *keep = keeps[static_cast<size_t>(i)].c_str();
        if (unlink(keep) != 0 && errno != ENOENT) {
            int err = errno;
            drop_kept();
            OLIBC_ERR_SET(OERR_OPEN);
            errno = err;
            return -1;
        }
        if (link(paths[i], keep) == 0) {
            kept.push_back(keep);
        } else if (errno != ENOENT && !NoHardLinks(errno)) {
            int err = errno;
            drop_kept();
            OLIBC_ERR_SET(OERR_WRITE);
            errno = err;
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (rename(temps[static_cast<size_t>(i)].c_str(), paths[i]) != 0) {
            int err = errno;
            if (i == 0) drop_kept();
            OLIBC_ERR_SET(OERR_RENAME);
            errno = err;
            return -1;
        }
    }
    for (const std::string &dir : dirs) {
        if (FlushDir(dir.c_str()) != 0) return -1;
    }
    drop_kept();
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

extern "C" int OLIBCFileReplaceRoom(const char *dir, const unsigned long long *sizes, int count) {
    struct statfs fs;
    if (dir == nullptr || (sizes == nullptr && count > 0) || count < 0 || statfs(dir, &fs) != 0 ||
        fs.f_bsize <= 0) {
        OLIBC_ERR_SET(OERR_STAT);
        return -1;
    }
    const unsigned long long block = static_cast<unsigned long long>(fs.f_bsize);
    const bool mapped = static_cast<unsigned long>(fs.f_type) != kFatMagic;
    unsigned long long needed = (kRoomMargin + block - 1) / block;
    for (int i = 0; i < count; ++i) needed += BlocksFor(sizes[i], block, mapped);
    if (static_cast<unsigned long long>(fs.f_bfree) < needed) return 0;
    // A filesystem that keeps no count of inodes reports none at all.
    if (fs.f_files > 0 &&
        static_cast<unsigned long long>(fs.f_ffree) < static_cast<unsigned long long>(count)) {
        return 0;
    }
    return 1;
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
        if (strncmp(de->d_name, OLIBC_REPLACE_PREFIX, kPrefixLength) == 0 ||
            strncmp(de->d_name, OLIBC_REPLACE_KEEP_PREFIX, kKeepPrefixLength) == 0) {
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

namespace orva {

FileSet::FileSet(std::vector<std::string> targets) {
    for (std::string &target : targets) {
        File file;
        file.target = std::move(target);
        // An empty temporary marks a name too long for one: Plan refuses the set.
        if (!TempOf(file.target.c_str(), &file.temp)) file.temp.clear();
        files_.push_back(std::move(file));
    }
}

FileSet::~FileSet() { RemoveTemporaries(); }

void FileSet::RemoveTemporaries() {
    if (mode_ != Mode::kAtomic) return;
    const int saved = errno;
    for (File &file : files_) {
        if (file.written) (void)unlink(file.temp.c_str());
        file.written = false;
    }
    errno = saved;
}

int FileSet::Plan(const std::vector<unsigned long long> &sizes) {
    if (mode_ != Mode::kUndecided) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    for (const File &file : files_) {
        if (file.temp.empty()) {
            OLIBC_ERR_SET(OERR_PARAM);
            return -1;
        }
        // A leftover would take room the measure below counts as free, and a link there would
        // lead the copy elsewhere.
        std::string keep;
        const bool cleared = unlink(file.temp.c_str()) == 0 || errno == ENOENT;
        if (!cleared || !KeepOf(file.target.c_str(), &keep) ||
            (unlink(keep.c_str()) != 0 && errno != ENOENT)) {
            int err = errno;
            OLIBC_ERR_SET(OERR_OPEN);
            errno = err;
            return -1;
        }
    }
    if (files_.empty()) {
        mode_ = Mode::kAtomic;
        return 0;
    }
    int room = OLIBCFileReplaceRoom(DirOf(files_.front().target).c_str(), sizes.data(),
                                    static_cast<int>(sizes.size()));
    if (room < 0) return -1;
    mode_ = room == 1 ? Mode::kAtomic : Mode::kInPlace;
    return 0;
}

FileSet::Outcome FileSet::Stage(const std::string &target, const Writer &write) {
    File *file = nullptr;
    for (File &f : files_) {
        if (f.target == target) file = &f;
    }
    if (file == nullptr || mode_ == Mode::kUndecided) {
        OLIBC_ERR_SET(OERR_PARAM);
        return Outcome::kRefused;
    }
    const bool atomic = mode_ == Mode::kAtomic;
    file->written = true;
    if (write(atomic ? file->temp : file->target) != 0) {
        if (atomic) {
            const int saved = errno;
            (void)unlink(file->temp.c_str());
            errno = saved;
            file->written = false;
        }
        return Outcome::kWriteFailed;
    }
    // In place there is no later moment: the file is the live one.
    if (!atomic && OLIBCFileSync(file->target.c_str()) != 0) return Outcome::kNotDurable;
    return Outcome::kDone;
}

int FileSet::Commit() {
    if (mode_ == Mode::kUndecided) {
        OLIBC_ERR_SET(OERR_PARAM);
        return -1;
    }
    std::vector<const char *> staged;
    for (const File &file : files_) {
        if (file.written) staged.push_back(file.target.c_str());
    }
    if (mode_ == Mode::kAtomic) {
        int r = OLIBCFileReplaceCommit(staged.data(), static_cast<int>(staged.size()));
        if (r == 0) {
            for (File &file : files_) file.written = false;  // renamed: nothing left to remove
        } else {
            // Those renamed before the failure are no longer there; the others go now.
            const int err = errno;
            RemoveTemporaries();
            errno = err;
        }
        return r;
    }
    std::vector<std::string> dirs;
    for (const char *target : staged) {
        std::string dir = DirOf(target);
        if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
        if (OLIBCFileSyncDir(dir.c_str()) != 0) return -1;
        dirs.push_back(std::move(dir));
    }
    return 0;
}

}  // namespace orva
