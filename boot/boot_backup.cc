// The boot partition's backup on the data volume, its manifest, and the restore from it (see
// boot_backup.h).
#include "boot/boot_backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <charconv>
#include <string_view>
#include <string>
#include <vector>

#include "base/settings.h"
#include "boot/boot_lock.h"
#include "boot/boot_set.h"
#include "boot/boot_shell.h"
#include "lib/core/error.h"
#include "lib/core/file_replace.h"
#include "lib/core/log.h"
#include "lib/core/owned.h"
#include "lib/core/proc.h"

namespace {

using orva::boot::Join;
using orva::boot::Q;
using orva::boot::Shell;

constexpr char kManifestHeader[] = "orva-boot-backup 1";
// A mark larger than this is no manifest of ours.
constexpr off_t kMaxMarkBytes = 64 * 1024;

// One name the installation may change, and what the partition had there.
struct Entry {
    std::string name;
    bool held = false;  // the partition held it, the backup holds this copy
    unsigned long long size = 0;
    std::string sha256;  // hex
};

// What a backup holds, and the names the partition did not hold.
struct Manifest {
    std::vector<Entry> entries;

    const Entry *Find(const std::string &name) const {
        for (const Entry &e : entries) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    std::string Text() const {
        std::string text = std::string(kManifestHeader) + "\n";
        for (const Entry &e : entries) {
            text += e.held ? "file " + e.name + " " + std::to_string(e.size) + " " + e.sha256
                           : "absent " + e.name;
            text += "\n";
        }
        return text;
    }
};

// The manifest of the backup this process took or kept: what a rollback marks again.
std::optional<Manifest> &Current() {
    static std::optional<Manifest> manifest;
    return manifest;
}

std::string MarkPath() { return Join(orva::BootBackupDir(), ORVA_BOOT_BACKUP_MARK); }

std::string OnPartition(const std::string &name) { return Join(ORVA_BOOT_MOUNT_POINT, name); }

std::string InBackup(const std::string &name) { return Join(orva::BootBackupDir(), name); }

// A name the manifest may carry: a file at the top of the partition, none of our own hidden
// files (the mark, temporaries).
bool PlainName(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find_first_of("/ \t\n") == std::string::npos;
}

// The size and SHA-256 of the file at path, read past the page cache where the kernel lets
// its clean pages go (drop): what the medium holds, not what was just written. False with
// errno set.
bool Digest(const std::string &path, bool drop, unsigned long long *size, std::string *hex) {
    orva::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    if (drop) (void)posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned long long total = 0;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(fd.Get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
        total += static_cast<unsigned long long>(n);
    }
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    char text[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(text, sizeof text, out, sizeof out);
    *size = total;
    *hex = text;
    return true;
}

// Whether the file at path is the one the entry records.
bool Matches(const std::string &path, const Entry &entry, bool drop) {
    unsigned long long size = 0;
    std::string hex;
    return Digest(path, drop, &size, &hex) && size == entry.size && hex == entry.sha256;
}

// The words of a line, split at single spaces (the manifest writes no others).
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    for (size_t start = 0; start <= line.size();) {
        size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Parses a manifest; false when text is not one. (No stream here: the program a patch carries
// is linked statically and must not pull in the C++ locale machinery.)
bool Parse(const std::string &text, Manifest *out) {
    std::string_view rest = text;
    auto next_line = [&rest](std::string_view *line) {
        if (rest.empty()) return false;
        const size_t nl = rest.find('\n');
        *line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(&line) || line != kManifestHeader) return false;
    Manifest m;
    while (next_line(&line)) {
        const std::vector<std::string_view> words = Words(line);
        if (words.size() < 2) return false;
        Entry e;
        e.name = std::string(words[1]);
        if (!PlainName(e.name) || m.Find(e.name) != nullptr) return false;
        if (words[0] == "file" && words.size() == 4) {
            e.held = true;
            const std::string_view size = words[2];
            const auto parsed = std::from_chars(size.data(), size.data() + size.size(), e.size);
            if (size.empty() || parsed.ec != std::errc() || parsed.ptr != size.data() + size.size())
                return false;
            e.sha256 = std::string(words[3]);
            if (e.sha256.size() != 2 * crypto_hash_sha256_BYTES) return false;
        } else if (words[0] != "absent" || words.size() != 2) {
            return false;
        }
        m.entries.push_back(std::move(e));
    }
    *out = std::move(m);
    return true;
}

// The set of a backup marked by an older program: the directory's own regular files, each
// held as it is there. False (logged) when the directory cannot be read or holds something
// at a name of ours that is no regular file: then nothing tells what the set was.
bool FromDirectory(Manifest *out) {
    const std::string dir = orva::BootBackupDir();
    orva::UniqueDir stream(opendir(dir.c_str()));
    if (!stream) {
        ORVA_LOG_ERR("Failed to read the backup %s [%m]", dir.c_str());
        return false;
    }
    Manifest m;
    while (const struct dirent *d = readdir(stream.get())) {
        const std::string name = d->d_name;
        if (!PlainName(name)) continue;
        struct stat st;
        Entry e{name, true, 0, ""};
        if (lstat(InBackup(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !Digest(InBackup(name), false, &e.size, &e.sha256)) {
            ORVA_LOG_ERR("%s is not a file of the last good set [%m]", InBackup(name).c_str());
            return false;
        }
        m.entries.push_back(std::move(e));
    }
    *out = std::move(m);
    return true;
}

// Whether a failed look at the mark's name says that there is none: nothing there, or no
// directory there to hold it (a file of another kind at the backup's name is no backup).
bool NoMark(int err) { return err == ENOENT || err == ENOTDIR; }

// Reads the mark: 1 with *out its set (*old_format for a mark of an older program), 0 when
// there is none, -1 (logged with the path and the error) when it cannot be read.
int ReadMark(Manifest *out, bool *old_format) {
    const std::string path = MarkPath();
    orva::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (NoMark(errno)) return 0;
        ORVA_LOG_ERR("Failed to read the mark %s [%m]", path.c_str());
        return -1;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        ORVA_LOG_ERR("Failed to read the mark %s [%m]", path.c_str());
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxMarkBytes) {
        ORVA_LOG_ERR("Failed to read the mark %s [not a manifest of the backup]", path.c_str());
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd.Get(), text.data(), text.size(), 0);
    if (n < 0 || static_cast<size_t>(n) != text.size()) {
        ORVA_LOG_ERR("Failed to read the mark %s [%m]", path.c_str());
        return -1;
    }
    *old_format = text.rfind(std::string(kManifestHeader) + "\n", 0) != 0;
    if (*old_format) return FromDirectory(out) ? 1 : -1;
    if (!Parse(text, out)) {
        ORVA_LOG_ERR("Failed to read the mark %s [a malformed manifest]", path.c_str());
        return -1;
    }
    return 1;
}

// Writes m as the mark, durably. False (logged).
bool WriteMark(const Manifest &m) {
    const std::string text = m.Text();
    if (OLIBCFileReplaceContent(MarkPath().c_str(), text.data(), text.size(), 0644) != 0) {
        ORVA_LOG_ERR("Failed to mark %s as the last good set [%m] " OERR_FMT,
                     orva::BootBackupDir().c_str(), OERR_ARGS);
        return false;
    }
    return true;
}

// Puts the backup's files and its directory entry on the device: one sync of the volume's
// filesystem covers every copy the shell made.
bool SyncBackup() {
    if (OLIBCFileSyncFs(orva::BootBackupDir().c_str()) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", orva::BootBackupDir().c_str());
        return false;
    }
    return true;
}

// A name the installation may change, and whether the update cannot go without it.
struct Name {
    std::string name;
    bool required;
};

// Every name the records the patch carries may change on the partition: the partition's name
// (what a rollback puts back) and the patch's (what the installation writes), once each.
std::vector<Name> NamesChanged(const BootImage *images, int count) {
    std::vector<Name> names;
    auto add = [&names](const char *name, bool required) {
        for (const Name &n : names) {
            if (n.name == name) return;
        }
        names.push_back({name, required});
    };
    for (int i = 0; i < count; ++i) {
        if (images[i].present != 1) continue;
        add(images[i].name, images[i].required == 1);
        add(images[i].source, images[i].required == 1);
    }
    return names;
}

// Copies the partition's copy of name into the backup and records it in m: the copy must be
// whole and equal to the partition's. A name missing on the partition is recorded absent,
// unless the update cannot go without it. False (logged with the command).
bool BackUp(const Name &n, Manifest *m) {
    const std::string source = OnPartition(n.name);
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) {
        if (errno == ENOENT && !n.required) {
            m->entries.push_back({n.name, false, 0, ""});
            return true;
        }
        if (errno != ENOENT) {
            ORVA_LOG_ERR("fail to backup images. [%s: %m]", source.c_str());
            return false;
        }
    }
    // A copy of an optional file that fails is no smaller matter: the manifest would vouch
    // for what the backup does not hold.
    const std::string cmd = "cp -f -- " + Q(source) + " " + Q(orva::BootBackupDir());
    if (Shell(cmd) != 0) {
        ORVA_LOG_ERR("fail to backup images. %s", cmd.c_str());
        return false;
    }
    Entry e{n.name, true, 0, ""};
    if (!Digest(source, false, &e.size, &e.sha256) || !Matches(InBackup(n.name), e, false)) {
        ORVA_LOG_ERR("fail to backup images. %s [the copy differs from %s]", cmd.c_str(),
                     source.c_str());
        return false;
    }
    m->entries.push_back(std::move(e));
    return true;
}

// A fresh backup of names, replacing whatever backup directory lies on the volume.
int TakeBackup(const std::vector<Name> &names) {
    // Whatever an earlier run left there is stale: no file of another set may stay for a
    // rollback to put back.
    if (ORVABootBackupRemove() != 0 || Shell("/bin/mkdir -p -- " + Q(orva::BootBackupDir())) != 0) {
        ORVA_LOG_ERR("fail to create %s.", ORVA_BOOT_BACKUP_DIR);
        return -1;
    }
    Manifest m;
    for (const Name &n : names) {
        if (!BackUp(n, &m)) return -1;
    }
    // The mark vouches for the files: they reach the device first.
    if (!SyncBackup() || !WriteMark(m)) return -1;
    Current() = std::move(m);
    return 0;
}

// Keeps the marked backup of an interrupted run (set: its manifest, or the set of an older
// program's mark), completes it with what this run may change beyond it, and puts its set back.
int KeepBackup(Manifest set, bool old_format, const std::vector<Name> &names) {
    // The partition may hold a torn set; a copy of it would replace the one good set.
    ORVA_LOG_ERR(
        "%s holds the last good set of an update that was interrupted while it was "
        "changing %s: keeping the backup",
        orva::BootBackupDir().c_str(), ORVA_BOOT_MOUNT_POINT);
    bool changed = old_format;
    for (const Name &n : names) {
        if (set.Find(n.name) != nullptr) continue;
        // The interrupted run could not change it: what the partition holds is the last good
        // copy.
        if (!BackUp(n, &set)) return -1;
        changed = true;
    }
    if (changed && (!SyncBackup() || !WriteMark(set))) return -1;
    Current() = std::move(set);
    // This run starts from the last good set, whole, as if the interrupted one had not run.
    if (ORVABootRestoreImages(nullptr, 0) != 0) {
        ORVA_LOG_ERR("fail to restore the last good set of the interrupted update");
        return -1;
    }
    return 0;
}

// The manifest a restore goes by: this process's, else the mark's. False (logged).
bool RestoreSet(Manifest *out) {
    if (Current()) {
        *out = *Current();
        return true;
    }
    bool old_format = false;
    int marked = ReadMark(out, &old_format);
    if (marked == 0) {
        ORVA_LOG_ERR("%s holds no manifest: nothing to restore", orva::BootBackupDir().c_str());
    }
    return marked == 1;
}

}  // namespace

std::string orva::BootBackupDir() { return Join(VolumePath, ORVA_BOOT_BACKUP_DIR); }

bool orva::PlanBootSetOverBackup(FileSet &set, const std::vector<unsigned long long> &sizes) {
    if (!PlanBootSet(set, sizes)) return false;
    if (set.mode() == FileSet::Mode::kAtomic) return true;
    // A group update takes no backup: there is nothing to keep.
    if (GroupUpdate) return true;
    const std::string backup = BootBackupDir();
    if (OLIBCFileSyncFs(backup.c_str()) != 0) {
        ORVA_LOG_ERR("Failed to sync the backup %s [%m]: %s is not written over", backup.c_str(),
                     ORVA_BOOT_MOUNT_POINT);
        return false;
    }
    return true;
}

extern "C" int ORVABootBackupMarked(void) {
    struct stat st;
    if (lstat(MarkPath().c_str(), &st) != 0) {
        if (NoMark(errno)) return 0;
        ORVA_LOG_ERR("Failed to read the mark %s [%m]", MarkPath().c_str());
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ORVA_LOG_ERR("Failed to read the mark %s [not a manifest of the backup]",
                     MarkPath().c_str());
        return -1;
    }
    return 1;
}

extern "C" int ORVABootBackupMark(void) {
    int marked = ORVABootBackupMarked();
    if (marked != 0) return marked == 1 ? 0 : -1;
    if (!Current()) {
        ORVA_LOG_ERR("Failed to mark %s as the last good set [no backup of this run]",
                     orva::BootBackupDir().c_str());
        return -1;
    }
    return WriteMark(*Current()) ? 0 : -1;
}

extern "C" int ORVABootBackupUnmark(void) {
    if (unlink(MarkPath().c_str()) != 0) {
        if (NoMark(errno)) return 0;
        ORVA_LOG_ERR("Failed to remove %s [%m]", MarkPath().c_str());
        return -1;
    }
    if (OLIBCFileSyncDir(orva::BootBackupDir().c_str()) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", orva::BootBackupDir().c_str());
        return -1;
    }
    return 0;
}

extern "C" int ORVABootBackupRemove(void) {
    const std::string dir = orva::BootBackupDir();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        ORVA_LOG_ERR("Failed to examine %s [%m]", dir.c_str());
        return -1;
    }
    // The program's own directory goes, never a file of another kind at its name.
    if (!S_ISDIR(st.st_mode)) {
        ORVA_LOG_ERR("%s is not the backup directory: leaving it", dir.c_str());
        return -1;
    }
    return OLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr);
}

extern "C" int ORVABootBackupImages(const BootImage *images, int count) {
    if (images == nullptr || count < 0) return -1;
    const std::vector<Name> names = NamesChanged(images, count);
    Manifest kept;
    bool old_format = false;
    switch (ReadMark(&kept, &old_format)) {
        case 1:
            return KeepBackup(std::move(kept), old_format, names);
        case 0:
            return TakeBackup(names);
        default:
            ORVA_LOG_ERR("fail to backup images. [%s cannot be read]", MarkPath().c_str());
            return -1;
    }
}

extern "C" int ORVABootRestoreImages(const BootImage *images, int count) {
    Manifest m;
    if (!RestoreSet(&m)) return -1;
    for (int i = 0; images != nullptr && i < count; ++i) {
        if (m.Find(images[i].name) == nullptr) ORVA_LOG_ERR("Skip restoring [%s]", images[i].name);
    }
    // A backup that does not hold what the manifest says would put a wrong file back: nothing
    // is touched.
    std::vector<std::string> targets;
    std::vector<unsigned long long> sizes;
    for (const Entry &e : m.entries) {
        if (!e.held) continue;
        if (!Matches(InBackup(e.name), e, false)) {
            ORVA_LOG_ERR("Restore [%s] fail: %s is not the copy the manifest records",
                         e.name.c_str(), InBackup(e.name).c_str());
            return -1;
        }
        targets.push_back(OnPartition(e.name));
        sizes.push_back(e.size);
    }
    orva::FileSet set(targets);
    if (!orva::PlanBootSetOverBackup(set, sizes)) return -1;
    const bool atomic = set.mode() == orva::FileSet::Mode::kAtomic;
    int result = 0;
    std::vector<const Entry *> staged;
    for (const Entry &e : m.entries) {
        if (!e.held) continue;
        ORVA_LOG_ERR("Restoring [%s]", e.name.c_str());
        const std::string target = OnPartition(e.name);
        const std::string backup = InBackup(e.name);
        int r = 0;
        orva::FileSet::Outcome outcome = set.Stage(target, [&](const std::string &destination) {
            return r = Shell("/bin/cp -f -- " + Q(backup) + " " + Q(destination));
        });
        if (outcome == orva::FileSet::Outcome::kDone && atomic) {
            staged.push_back(&e);  // reported with the renames
            continue;
        }
        if (outcome == orva::FileSet::Outcome::kNotDurable) {
            ORVA_LOG_ERR("Failed to sync %s [%m]", target.c_str());
            r = -1;
        }
        // Not a matter of room, which was decided for the whole set: this file failed, the
        // others still go back.
        ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), r);
        if (r != 0) {
            ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", e.name.c_str());
            result = -1;
        }
    }
    int r = set.Commit();
    if (r != 0) {
        orva::LogBootSetCommitFailure(set);
        result = -1;
    }
    for (const Entry *e : staged) {
        ORVA_LOG_ERR("Copying file [%s] as [%s], result[%d]", InBackup(e->name).c_str(),
                     OnPartition(e->name).c_str(), r);
        if (r != 0) ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", e->name.c_str());
    }
    bool removed = false;
    for (const Entry &e : m.entries) {
        if (e.held) continue;
        const std::string target = OnPartition(e.name);
        int gone = unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
        removed = true;
        ORVA_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), gone);
        if (gone != 0) {
            ORVA_LOG_ERR("Restore [%s] fail, remove it from orvaboot", e.name.c_str());
            result = -1;
        }
    }
    if (removed && OLIBCFileSyncDir(ORVA_BOOT_MOUNT_POINT) != 0) {
        ORVA_LOG_ERR("Failed to sync %s [%m]", ORVA_BOOT_MOUNT_POINT);
        result = -1;
    }
    if (result != 0) return result;
    // What the partition now holds, read back from its medium, must be the manifest's set.
    for (const Entry &e : m.entries) {
        const std::string target = OnPartition(e.name);
        struct stat st;
        bool ok =
            e.held ? Matches(target, e, true) : lstat(target.c_str(), &st) != 0 && errno == ENOENT;
        if (!ok) {
            ORVA_LOG_ERR("Restore [%s] fail: %s does not verify against the manifest",
                         e.name.c_str(), target.c_str());
            result = -1;
        }
    }
    return result;
}
