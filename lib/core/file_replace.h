// Replacing files so that a crash or a power cut leaves the old file or the new one, never a
// torn one: the new content goes under a temporary name in the same directory (the same
// filesystem, so the rename cannot turn into a copy), is made durable, and is renamed over
// the name; then the directory is made durable, so the rename survives too. A set of files
// is replaced by writing every temporary first and renaming them one after another only
// when all are complete. Temporaries carry a fixed prefix, so that those an interrupted
// writer left behind can be found and removed.
//
// orva::FileSet (C++ only) owns the replacement of one set: the decision, made once, between
// the atomic replacement and the copy in place, the temporaries, their commit, and their removal
// on every path that does not commit them.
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
// Leading part of the second name an old file keeps while the new one is renamed over it.
#define OLIBC_REPLACE_KEEP_PREFIX ".orva-old."

// The temporary name of path: "<directory>/.orva-new.<name>". 0, or -1 with OERR_PARAM (null
// argument, no name) or OERR_BUFFER_SMALL (out too short: a cut name would be another file).
[[nodiscard]] int OLIBCFileReplaceTempPath(const char *path, char *out, size_t size);

// Writes the file's data and metadata to its device (fsync). 0, or -1 with OERR_OPEN or
// OERR_WRITE.
[[nodiscard]] int OLIBCFileSync(const char *path);

// Makes the directory's entries durable: created, renamed and removed names. 0, or -1 with
// OERR_OPEN or OERR_WRITE.
[[nodiscard]] int OLIBCFileSyncDir(const char *dir);

// Makes everything written to the filesystem that holds path durable, files and directory
// entries alike (syncfs): one call for many files written by other programs. 0, or -1 with
// OERR_OPEN or OERR_WRITE (errno kept for the caller's message).
[[nodiscard]] int OLIBCFileSyncFs(const char *path);

// Makes the temporaries of paths durable, renames each over its path in the given order
// without anything in between, then makes each directory durable. Nothing is renamed unless
// every temporary is synced. On a failed rename the ones before it stay renamed. 0, or -1
// with OERR_PARAM, OERR_OPEN, OERR_WRITE (a sync) or OERR_RENAME.
//
// A filesystem without a journal (ext2) writes the directory block that holds the new names and
// the inode-table blocks that free the old files in no order the caller controls, and a disk
// may keep any of them after a cut: a name on the medium could point to a freed inode. So
// each old file keeps a second name (OLIBC_REPLACE_KEEP_PREFIX) across its rename, which
// frees nothing; the second names go only once the renames are on the medium, flushed.
[[nodiscard]] int OLIBCFileReplaceCommit(const char *const *paths, int count);

// Replaces path by a regular file (mode) holding the len bytes at data, through its
// temporary. Whatever lay at the temporary's name goes first, and a link there is not
// followed. On failure path is untouched and the temporary removed. 0, or -1 with
// OERR_PARAM, OERR_OPEN, OERR_WRITE or OERR_RENAME.
[[nodiscard]] int OLIBCFileReplaceContent(const char *path, const void *data, size_t len,
                                          mode_t mode);

// Whether the filesystem of dir has room for count new files of the given sizes (bytes) beside
// what it holds, as that filesystem stores them: each rounded up to its own whole blocks, with
// the blocks that map them (counted as ext2 maps a file, which no other filesystem exceeds; none
// for FAT), among the blocks the superuser may use, less a margin for directory blocks; and one
// free inode each, where the filesystem counts inodes. 1 yes, 0 no, -1 with OERR_STAT when it
// cannot be told.
[[nodiscard]] int OLIBCFileReplaceRoom(const char *dir, const unsigned long long *sizes, int count);

// Removes the temporaries and the kept old files in dir (not in its subdirectories) and makes
// the removal durable.
// The number removed, or -1 with OERR_OPEN (dir unreadable) or OERR_WRITE (one could not be
// removed; the others are).
int OLIBCFileReplaceSweep(const char *dir);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <functional>
#include <string>
#include <vector>

namespace orva {

// A set of files replaced as one. Atomic: every new file is written beside its old one under
// its temporary name (staged), and only then are all made durable and renamed over their names
// in one sequence (committed), so that a crash or a power cut leaves the old set or the new
// one. In place, the last resort: the new files are written over the old ones, each made
// durable as soon as it is written; a cut in between leaves a torn set.
//
// Which of the two is decided once, for the whole set, before anything is written and with no
// temporary of the set present: in place only when the new files cannot fit beside the old
// ones. A write that fails later, for whatever reason, fails the set; it never turns an atomic
// set into one copied in place. Every temporary the set wrote and did not rename is removed
// when the set goes, on every path out.
class FileSet {
  public:
    enum class Mode { kUndecided, kAtomic, kInPlace };
    enum class Outcome {
        kDone,         // the new content is written (in place: and durable)
        kWriteFailed,  // the writer failed; an atomic set has removed the temporary already
        kNotDurable,   // in place: written, but not made durable; error state and errno set
        kRefused,      // not one of the set's files, or the set undecided: OERR_PARAM
    };
    // Writes one file's new content to destination: its temporary, or the file itself in
    // place. 0, or the writer's failing status (the caller keeps it if it needs it).
    using Writer = std::function<int(const std::string &destination)>;

    // targets: the files to replace, all on one filesystem, in the order of their renames (a
    // list that describes the others goes last).
    explicit FileSet(std::vector<std::string> targets);
    ~FileSet();
    FileSet(const FileSet &) = delete;
    FileSet &operator=(const FileSet &) = delete;

    // Decides how the set lands: removes whatever lies at the temporaries' names and the old
    // files' second names (without following a link), then atomic when new files of these sizes
    // (bytes; one for each file the set will write) fit on the targets' filesystem beside what
    // it holds (OLIBCFileReplaceRoom), in place when not. 0, or -1 with OERR_OPEN (a name could
    // not be cleared) or OERR_STAT (the free space cannot be told), the set undecided.
    [[nodiscard]] int Plan(const std::vector<unsigned long long> &sizes);
    Mode mode() const { return mode_; }

    // Writes the new content of target (one of the set's) with write.
    [[nodiscard]] Outcome Stage(const std::string &target, const Writer &write);

    // Atomic: makes the temporaries of the staged files durable, renames them over their
    // names in the targets' order with nothing in between, then makes each directory durable;
    // nothing is renamed unless every temporary is durable. In place: makes each directory of
    // the staged files durable. 0, or -1 with the error state and errno of the failing call
    // (OLIBCFileReplaceCommit); the temporaries not renamed are gone either way.
    [[nodiscard]] int Commit();

  private:
    struct File {
        std::string target;
        std::string temp;
        bool written = false;  // the temporary may exist (atomic) or the file was written
    };
    void RemoveTemporaries();

    std::vector<File> files_;
    Mode mode_ = Mode::kUndecided;
};

}  // namespace orva
#endif
