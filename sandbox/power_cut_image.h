// Reading a power-cut view: the files of an ext2/ext3/ext4 image (what a device held on its
// medium when the power went, or a copy of a live partition) as the next boot finds them, after
// the check it runs on a filesystem that was not cleanly unmounted. The host tools e2fsck and
// debugfs do the work, on a copy: the image itself is left as it is.
#pragma once

#include <string>

namespace sandbox {

// A fresh host directory under /tmp ("/tmp/<prefix>.XXXXXX"), removed with its contents at the
// end of the scope. Throws std::runtime_error when it cannot be made.
class HostTempDir {
  public:
    explicit HostTempDir(const std::string &prefix = "orva-power-cut");
    ~HostTempDir();
    HostTempDir(const HostTempDir &) = delete;
    HostTempDir &operator=(const HostTempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// `text` as one word of a POSIX shell command line.
std::string ShellWord(const std::string &text);

// Empty when e2fsck and debugfs are on the host, else what is missing.
std::string ImageToolsMissing();

// Extracts the directory `dir` of the filesystem in `image` into the host directory `out`
// (created if missing): e2fsck -fy on a copy made in `work` (an existing host directory), then
// debugfs rdump. Returns "" on success, else what failed (a check that left errors
// uncorrected, say).
std::string ExtractImage(const std::string &image, const std::string &work, const std::string &out,
                         const std::string &dir = "/");
// The same without the check, read in place (read-only): for a filesystem that was cleanly
// unmounted, such as a live partition after Appliance::Reboot (a block device of the sandbox
// through Appliance::HostPath).
std::string ExtractClean(const std::string &image, const std::string &work, const std::string &out,
                         const std::string &dir = "/");

// A host file's content; "" (and *exists false) when it cannot be read.
std::string HostFileText(const std::string &path, bool *exists = nullptr);

}  // namespace sandbox
