// The newc archive of a virtual appliance's RAM disk (see initramfs.h).
#include "sandbox/vm/initramfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "sandbox/host_shell.h"
#include "sandbox/power_cut_image.h"
#include "sandbox/sandbox_internal.h"

namespace sandbox::vm {
namespace {

// The newc format aligns each header-plus-name and each data block to a 4-byte boundary.
void Pad4(std::string *s) {
    while (s->size() % 4 != 0) s->push_back('\0');
}

// Renders a field as the eight lowercase hex digits newc expects, for example 0x81ed as
// "000081ed".
std::string Hex8(unsigned long v) {
    char buf[9];
    snprintf(buf, sizeof buf, "%08lx", v);
    return buf;
}

}  // namespace

void Initramfs::Add(const std::string &path, mode_t mode, const std::string &data) {
    if (path.empty() || path[0] != '/') throw std::runtime_error("initramfs: " + path + " is not absolute");
    // `names_` holds "\n/a\n/a/b\n", so this search matches whole paths only ("/bin" does not
    // match "/bin/sh"). Adding a path a second time keeps the first entry.
    if (names_.find("\n" + path + "\n") != std::string::npos) return;
    // Parents are written before this entry's header, so each directory precedes its contents in
    // the archive.
    AddParents(path);
    const std::string name = path.substr(1);
    std::string header = "070701";
    // The newc fields in order are ino, mode, uid, gid, nlink (2 for a directory), mtime,
    // filesize, four device numbers, namesize (the NUL included) and check.
    const unsigned long fields[] = {inode_++, mode, 0, 0, S_ISDIR(mode) ? 2UL : 1UL, 0, data.size(),
                                    0, 0, 0, 0, name.size() + 1, 0};
    for (unsigned long f : fields) header += Hex8(f);
    body_ += header + name;
    body_.push_back('\0');
    Pad4(&body_);
    body_ += data;
    Pad4(&body_);
    names_ += (names_.empty() ? "\n" : "") + path + "\n";
}

// This recurses through AddDirectory→Add→AddParents, so "/a/b/c" adds "/a" and then "/a/b". Root,
// found at slash 0, is never added.
void Initramfs::AddParents(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return;
    const std::string parent = path.substr(0, slash);
    if (names_.find("\n" + parent + "\n") == std::string::npos) AddDirectory(parent);
}

void Initramfs::AddDirectory(const std::string &path, mode_t mode) { Add(path, S_IFDIR | mode, ""); }

void Initramfs::AddFile(const std::string &path, const std::string &content, mode_t mode) {
    Add(path, S_IFREG | mode, content);
}

void Initramfs::AddSymlink(const std::string &path, const std::string &target) {
    Add(path, S_IFLNK | 0777, target);
}

// Only the permission bits of the host mode are kept; the entry is always a regular file, and stat
// follows a host link to its target.
void Initramfs::AddHostFile(const std::string &path, const std::string &host_path) {
    struct stat st;
    std::string content;
    if (stat(host_path.c_str(), &st) != 0 || !ReadHostFile(host_path, &content)) {
        throw std::runtime_error("initramfs: cannot read " + host_path + ": " + ErrnoText(errno));
    }
    AddFile(path, content, st.st_mode & 07777);
}

void Initramfs::AddHostProgram(const std::string &path, const std::string &host_path) {
    AddHostFile(path, host_path);
    // ldd prints "not a dynamic executable" and fails for a static program: nothing to add.
    ShellRun ldd = Shell("ldd " + ShellWord(host_path) + " 2>/dev/null");
    if (ldd.status != 0) return;
    size_t at = 0;
    // Each word starting with '/' is a library path, for example the path after "=>" or the loader
    // on its own line. The "(0x…)" addresses contain no '/', and duplicates are dropped by Add.
    while ((at = ldd.out.find('/', at)) != std::string::npos) {
        const size_t end = ldd.out.find_first_of(" \n", at);
        const std::string lib = ldd.out.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? ldd.out.size() : end;
        char real[4096];
        // The loader's path may be a link; the archive holds the file it leads to at that path.
        if (realpath(lib.c_str(), real) == nullptr) throw std::runtime_error("initramfs: " + lib + ": " + ErrnoText(errno));
        AddHostFile(lib, real);
    }
}

// Works on a copy of `body_`, so it can be called repeatedly and more entries added afterwards.
// The trailer's namesize 11 is "TRAILER!!!" plus its NUL.
std::string Initramfs::Bytes() const {
    std::string out = body_;
    std::string trailer = "070701";
    const unsigned long fields[] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 11, 0};
    for (unsigned long f : fields) trailer += Hex8(f);
    out += trailer + "TRAILER!!!";
    out.push_back('\0');
    Pad4(&out);
    return out;
}

}  // namespace sandbox::vm
