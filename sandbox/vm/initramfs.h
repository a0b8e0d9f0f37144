// The RAM disk a virtual appliance boots from: a cpio archive in the kernel's "newc" format,
// uncompressed (the kernel unpacks that without any decompressor), built in memory.
#pragma once

#include <sys/types.h>

#include <string>

namespace sandbox::vm {

class Initramfs {
  public:
    // Paths are absolute inside the guest; parent directories are added as needed (0755).
    void AddDirectory(const std::string &path, mode_t mode = 0755);
    void AddFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    // A host file's content under path, its permission bits kept; throws if it cannot be read.
    void AddHostFile(const std::string &path, const std::string &host_path);
    void AddSymlink(const std::string &path, const std::string &target);
    // A dynamically linked host program and the shared objects it loads (as ldd lists them),
    // each at its host path; a static program alone. Throws naming what could not be read.
    void AddHostProgram(const std::string &path, const std::string &host_path);

    // The archive, closed by its trailer.
    std::string Bytes() const;

  private:
    void Add(const std::string &path, mode_t mode, const std::string &data);
    void AddParents(const std::string &path);

    std::string body_;
    std::string names_;  // "\n/a\n/a/b\n": what is in the archive already
    unsigned inode_ = 1;
};

}  // namespace sandbox::vm
