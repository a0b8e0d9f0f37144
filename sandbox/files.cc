// File operations on the sandbox root, every path resolved inside it (links included).
#include "sandbox/sandbox_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace sandbox {

// ---- Files, resolved inside the sandbox root.

namespace {

// Splits the path and opens its directory as an O_PATH descriptor resolved through OpenIn from the
// root; a path with no last name, as SplitParent gives it, is refused before anything is opened.
Fd OpenParent(int root_fd, const std::string &path, std::string *name) {
    std::string dir;
    SplitParent(path, &dir, name);
    if (name->empty()) Throw("bad path: \"" + path + "\"");
    Fd fd(OpenIn(root_fd, dir, O_PATH | O_DIRECTORY));
    if (!fd) ThrowErrno("open directory " + dir);
    return fd;
}

// Creates one component at a time, reopening the parent from the root at each step so that every
// step is resolved inside the root. For "a/b" it runs mkdir "a" in "/" and then "b" in "/a".
// EEXIST is accepted, so existing folders stay as they are and a repeated call does nothing.
void MkdirIn(int root_fd, const std::string &path, mode_t mode) {
    std::string cur;
    std::stringstream ss(Relative(path));
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        Fd parent(OpenIn(root_fd, cur.empty() ? "/" : cur, O_PATH | O_DIRECTORY));
        if (!parent) ThrowErrno("open directory " + cur);
        if (mkdirat(parent.Get(), part.c_str(), mode) != 0 && errno != EEXIST)
            ThrowErrno("mkdir " + cur + "/" + part);
        cur += "/" + part;
    }
}

// A plain unlink comes first. EISDIR or EPERM from it marks a directory, which is emptied
// recursively and then removed with AT_REMOVEDIR.
void RemoveAt(int parent, const std::string &name) {
    if (unlinkat(parent, name.c_str(), 0) == 0) return;
    if (errno != EISDIR && errno != EPERM) ThrowErrno("remove " + name);
    int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) ThrowErrno("open " + name);
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        ThrowErrno("fdopendir " + name);
    }
    // The names are gathered before any removal, so readdir never walks a directory that is
    // changing under it.
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, ".."))
            names.push_back(de->d_name);
    }
    // On a failure below, the directory stream (and its descriptor) is closed before the error
    // travels on.
    try {
        for (const auto &n : names) RemoveAt(dirfd(d), n);
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) ThrowErrno("rmdir " + name);
}

// The file at path below the root, created (with its folders) or emptied, with exactly mode.
Fd CreateIn(int root_fd, const std::string &path, mode_t mode) {
    std::string dir, name;
    SplitParent(path, &dir, &name);
    // Missing parent folders are made with 0755 whatever mode the file gets.
    MkdirIn(root_fd, dir, 0755);
    Fd fd(OpenIn(root_fd, path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    // fchmod sets the exact mode: the mode given to O_CREAT is cut by the umask and is ignored for
    // a file that already exists.
    if (!fd || fchmod(fd.Get(), mode) != 0) ThrowErrno("write " + path);
    return fd;
}

}  // namespace

void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    Fd fd = CreateIn(s_->root_fd.Get(), path, mode);
    if (!WriteAll(fd.Get(), content)) ThrowErrno("write " + path);
}

// The copy is made by the kernel (sendfile), not through a buffer of this process: most tests
// copy the program under test into their appliance, several megabytes each time.
void Appliance::CopyIn(const std::string &host_path, const std::string &path) {
    Fd from(open(host_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!from || fstat(from.Get(), &st) != 0) ThrowErrno("read " + host_path);
    // The copy keeps the host file's permission bits, setuid, setgid and sticky included.
    Fd to = CreateIn(s_->root_fd.Get(), path, st.st_mode & 07777);
    for (;;) {
        // With a null offset, sendfile advances the source's own file position. Each call moves at
        // most 1 GiB, so the loop runs until a call returns 0 at end of file, retrying on EINTR.
        const ssize_t n = sendfile(to.Get(), from.Get(), nullptr, size_t{1} << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("copy " + host_path + " to " + path);
        if (n == 0) break;
    }
}

std::string Appliance::ReadFile(const std::string &path) const {
    Fd fd(OpenIn(s_->root_fd.Get(), path, O_RDONLY));
    if (!fd) ThrowErrno("read " + path);
    return ReadAllFd(fd.Get());
}

bool Appliance::Exists(const std::string &path) const {
    std::string name;
    std::string dir;
    SplitParent(path, &dir, &name);
    // A path with no last name counts as present.
    if (name.empty()) return true;
    Fd parent(OpenIn(s_->root_fd.Get(), dir, O_PATH | O_DIRECTORY));
    if (!parent) return false;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a symlink count as present even when its target is missing.
    return fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void Appliance::Remove(const std::string &path) {
    std::string name;
    Fd parent = OpenParent(s_->root_fd.Get(), path, &name);
    // O_PATH descriptors cannot list; reopen the directory for reading.
    Fd dir(openat(parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) ThrowErrno("open parent of " + path);
    RemoveAt(dir.Get(), name);
}

void Appliance::Mkdir(const std::string &path, mode_t mode) {
    MkdirIn(s_->root_fd.Get(), path, mode);
}

void Appliance::Symlink(const std::string &target, const std::string &path) {
    std::string dir, name;
    SplitParent(path, &dir, &name);
    // The parent folders are made first, so that OpenParent finds the directory.
    MkdirIn(s_->root_fd.Get(), dir, 0755);
    Fd parent = OpenParent(s_->root_fd.Get(), path, &name);
    if (symlinkat(target.c_str(), parent.Get(), name.c_str()) != 0) ThrowErrno("symlink " + path);
}

std::string Appliance::HostPath(const std::string &path) const {
    return s_->Outside(s_->root) + "/" + Relative(path);
}

}  // namespace sandbox
