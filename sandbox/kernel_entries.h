// The sandbox's /proc/sys/kernel: a small FUSE filesystem served by a thread of the test
// process, so that the entries behave like the kernel's and every write to them is recorded.
//
// Plain entries read back what was last set or written. "orva_install_flag" is the kernel's
// reference count: writing "1" increments it, writing "0" decrements it, and reading gives the
// count. Attributes are never cached, so changes from either side are seen at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

class KernelEntries {
  public:
    static constexpr const char *kInstallFlag = "orva_install_flag";

    KernelEntries();  // opens /dev/fuse; throws std::runtime_error if FUSE is missing
    ~KernelEntries();
    KernelEntries(const KernelEntries &) = delete;
    KernelEntries &operator=(const KernelEntries &) = delete;

    int Fd() const { return fd_; }
    // The mount(2) data for mounting this filesystem with the descriptor number `fd`.
    static std::string MountData(int fd);
    void Start();  // serves requests until destruction
    void Stop();

    void Set(const std::string &name, const std::string &value);
    std::optional<std::string> Get(const std::string &name) const;
    void Remove(const std::string &name);
    std::vector<std::string> Writes(const std::string &name) const;
    std::vector<std::string> Names() const;  // every entry, sorted

  private:
    struct Entry {
        unsigned long long ino = 0;
        std::string content;
        long count = 0;  // the install flag's reference count
        bool counter = false;
        std::vector<std::string> writes;
    };
    std::string Content(const Entry &e) const;
    void Serve();
    void Handle(const char *req, size_t len);

    int fd_ = -1;
    int stop_ = -1;  // eventfd
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
    unsigned long long next_ino_ = 2;
    std::vector<char> buf_;  // the serving thread's request buffer
};

}  // namespace sandbox
