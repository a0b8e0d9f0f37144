// A FUSE filesystem spoken directly over /dev/fuse: one flat directory of kernel entries.
#include "sandbox/kernel_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace sandbox {
namespace {

// The largest write payload offered to the kernel in the FUSE_INIT reply. The buffer adds 64 KiB
// beyond it for the request header and each opcode's fixed arguments, so one read(2) of /dev/fuse
// takes a whole request.
constexpr uint32_t kMaxWrite = 64 * 1024;
constexpr size_t kBufferSize = kMaxWrite + 64 * 1024;  // at least FUSE_MIN_READ_BUFFER

// Replies to request `unique`. A nonzero `error` is a negative errno and drops the body. The
// header's length then covers the header alone, and only the first iovec is written. An error
// reply is therefore 16 bytes (sizeof fuse_out_header), while a successful FUSE_WRITE reply adds
// sizeof fuse_write_out.
void Reply(int fd, uint64_t unique, int error, const void *body, size_t len) {
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + (error ? 0 : len));
    h.error = error;
    h.unique = unique;
    // iovec holds a non-const pointer, hence the cast; writev only reads from it.
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(body), error ? 0 : len}};
    // A failed reply means the request was interrupted or the filesystem is going away.
    (void)!writev(fd, iov, error || len == 0 ? 1 : 2);
}

}  // namespace

// The descriptor is opened before the eventfd. When the eventfd fails, fd_ is closed here, because
// the destructor does not run after a constructor throws.
KernelEntries::KernelEntries() {
    fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error(std::string("sandbox: FUSE unavailable (for /proc/sys/kernel): "
                                             "/dev/fuse: ") +
                                 std::strerror(errno));
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        close(fd_);
        throw std::runtime_error(std::string("sandbox: eventfd: ") + std::strerror(errno));
    }
    // The install flag is the only entry made a counter. Set never changes `counter`, so a name
    // created by Set is a plain entry. The flag takes inode 2, since next_ino_ starts just after
    // FUSE_ROOT_ID (1).
    Entry flag;
    flag.counter = true;
    flag.ino = next_ino_++;
    entries_[kInstallFlag] = flag;
}

// Stop comes first, so the serving thread no longer reads fd_ or stop_ when they are closed.
KernelEntries::~KernelEntries() {
    Stop();
    if (fd_ >= 0) close(fd_);
    if (stop_ >= 0) close(stop_);
}

// allow_other lets processes of any user reach the entries. default_permissions makes the kernel
// check access itself against the modes attr_of reports: 0555 for the root and 0644 for each
// entry.
std::string KernelEntries::MountData(int fd) {
    return "fd=" + std::to_string(fd) +
           ",rootmode=40755,user_id=0,group_id=0,allow_other,default_permissions";
}

// The thread ends only when Serve returns. That happens when Stop signals the eventfd, or when
// /dev/fuse reports an error or a hang-up.
void KernelEntries::Start() {
    thread_ = std::thread([this] { Serve(); });
}

// Returns at once when no thread runs or it was already joined, so the destructor can call it
// after an explicit Stop. Adding 1 to the eventfd makes it readable, and Serve's poll sees that in
// fds[1].
void KernelEntries::Stop() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
}

// A new name gets a plain entry with the next inode. A counter's value is parsed in base 10: "12x"
// gives 12 and "abc" gives 0. The `writes` history is left alone, because only FUSE_WRITE appends
// to it.
void KernelEntries::Set(const std::string &name, const std::string &value) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = entries_.try_emplace(name);
    if (fresh) it->second.ino = next_ino_++;
    if (it->second.counter)
        it->second.count = std::strtol(value.c_str(), nullptr, 10);
    else
        it->second.content = value;
}

// Returns the text a read through the mount would give, so the flag reads back as its count in
// decimal.
std::optional<std::string> KernelEntries::Get(const std::string &name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return Content(it->second);
}

// The inode goes with the entry. A later lookup gets ENOENT, as do requests on an inode the kernel
// still holds, and a Set of the same name gets a fresh inode number.
void KernelEntries::Remove(const std::string &name) {
    std::lock_guard lock(mu_);
    entries_.erase(name);
}

// Each FUSE_WRITE payload to the entry, in arrival order. The result is empty for an unknown name.
std::vector<std::string> KernelEntries::Writes(const std::string &name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? std::vector<std::string>{} : it->second.writes;
}

// std::map iterates in key order, which is what makes the result sorted.
std::vector<std::string> KernelEntries::Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto &[name, entry] : entries_) names.push_back(name);
    return names;
}

// A counter of 3 reads as "3", so attr_of reports its size as 1.
std::string KernelEntries::Content(const Entry &e) const {
    return e.counter ? std::to_string(e.count) : e.content;
}

void KernelEntries::Serve() {
    // A member, not a local: a process forked from the test (Appliance::RunInside) has no
    // copy of this thread, and its leak check must still find the buffer reachable.
    std::vector<char> &buf = buf_;
    // Filled again on each Start, so the buffer always holds kBufferSize bytes before the first
    // read.
    buf.assign(kBufferSize, 0);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop signal is checked before the device, so Stop ends the loop even while requests
        // are pending.
        if (fds[1].revents) return;
        // The device reports an error or a hang-up once the filesystem is unmounted or aborted.
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 0) {
            // ENOENT: the request was interrupted; EAGAIN/EINTR: try again; ENODEV: unmounted.
            if (errno == ENOENT || errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        // A read shorter than a request header cannot carry a `unique` to reply to, so it is
        // dropped.
        if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
        Handle(buf.data(), static_cast<size_t>(n));
    }
}

// The whole request, reply included, runs under mu_, so Set, Get and Remove from the test thread
// wait until it is done. Entry pointers found here therefore stay valid.
void KernelEntries::Handle(const char *req, size_t len) {
    fuse_in_header h;
    std::memcpy(&h, req, sizeof h);
    const char *arg = req + sizeof h;
    const size_t arg_len = len - sizeof h;
    std::lock_guard lock(mu_);

    // Fills attributes for `ino`, finding entries by a linear scan of entries_. The times are
    // always the current time, and a file's size is its current content length. Returns false for
    // an inode no entry has.
    auto attr_of = [&](uint64_t ino, fuse_attr *a) -> bool {
        *a = fuse_attr{};
        a->ino = ino;
        a->nlink = 1;
        a->blksize = 4096;
        a->mtime = a->ctime = a->atime = static_cast<uint64_t>(time(nullptr));
        if (ino == FUSE_ROOT_ID) {
            a->mode = S_IFDIR | 0555;
            a->nlink = 2;
            return true;
        }
        for (const auto &[name, e] : entries_) {
            if (e.ino != ino) continue;
            a->mode = S_IFREG | 0644;
            a->size = Content(e).size();
            return true;
        }
        return false;
    };
    // Finds an entry by a linear scan on inode. The pointer is valid only while mu_ is held.
    auto entry_of = [&](uint64_t ino) -> Entry * {
        for (auto &[name, e] : entries_)
            if (e.ino == ino) return &e;
        return nullptr;
    };

    switch (h.opcode) {
        case FUSE_INIT: {
            fuse_init_in in{};
            // Copying at most the bytes sent leaves zero in any field a shorter argument lacks.
            std::memcpy(&in, arg, std::min(arg_len, sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = in.max_readahead;
            // FUSE_ATOMIC_O_TRUNC makes the kernel pass O_TRUNC to FUSE_OPEN, which is handled
            // below. FUSE_BIG_WRITES lets one write carry up to max_write bytes.
            out.flags = FUSE_ATOMIC_O_TRUNC | FUSE_BIG_WRITES;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = kMaxWrite;
            out.time_gran = 1;
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_LOOKUP: {
            // strnlen keeps the name inside the argument even if no NUL ends it.
            std::string name(arg, strnlen(arg, arg_len));
            auto it = entries_.find(name);
            // Only the root has children, so a lookup under a file's inode fails. entry_valid and
            // attr_valid stay 0, which keeps the kernel from caching the name or its attributes.
            if (h.nodeid != FUSE_ROOT_ID || it == entries_.end()) {
                Reply(fd_, h.unique, -ENOENT, nullptr, 0);
                return;
            }
            fuse_entry_out out{};
            out.nodeid = it->second.ino;
            attr_of(it->second.ino, &out.attr);
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            // FORGET and INTERRUPT expect no reply.
            return;  // no reply
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            // Only truncation of a plain entry is kept, so truncate to 0 empties it. Counters
            // ignore it, and other attributes are accepted without being stored. The reply reports
            // the current attributes.
            if (h.opcode == FUSE_SETATTR) {
                fuse_setattr_in in{};
                std::memcpy(&in, arg, std::min(arg_len, sizeof in));
                Entry *e = entry_of(h.nodeid);
                if (e && !e->counter && (in.valid & FATTR_SIZE)) e->content.resize(in.size);
            }
            fuse_attr_out out{};
            if (!attr_of(h.nodeid, &out.attr)) {
                Reply(fd_, h.unique, -ENOENT, nullptr, 0);
                return;
            }
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_in in{};
            std::memcpy(&in, arg, std::min(arg_len, sizeof in));
            if (h.opcode == FUSE_OPEN) {
                Entry *e = entry_of(h.nodeid);
                if (!e) {
                    Reply(fd_, h.unique, -ENOENT, nullptr, 0);
                    return;
                }
                // O_TRUNC arrives here because of FUSE_ATOMIC_O_TRUNC, so `echo x > entry` clears
                // the old text before the write.
                if (!e->counter && (in.flags & O_TRUNC)) e->content.clear();
            }
            fuse_open_out out{};
            // Direct I/O bypasses the page cache. Each read and write then reaches Handle, so
            // writes are recorded and reads see values from Set.
            out.open_flags = FOPEN_DIRECT_IO;
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_READ: {
            fuse_read_in in{};
            std::memcpy(&in, arg, std::min(arg_len, sizeof in));
            Entry *e = entry_of(h.nodeid);
            if (!e) {
                Reply(fd_, h.unique, -ENOENT, nullptr, 0);
                return;
            }
            std::string c = Content(*e);
            // Clamped to the content. For "hello", offset 3 with size 4096 gives "lo", and offset
            // 5 gives "", which marks end of file. The offset check keeps substr from throwing.
            std::string part = in.offset < c.size() ? c.substr(in.offset, in.size) : "";
            Reply(fd_, h.unique, 0, part.data(), part.size());
            return;
        }
        case FUSE_WRITE: {
            fuse_write_in in{};
            std::memcpy(&in, arg, std::min(arg_len, sizeof in));
            Entry *e = entry_of(h.nodeid);
            // The payload follows fuse_write_in. A request too short to hold `in.size` bytes of it
            // gets EIO rather than a partial write.
            if (!e || arg_len < sizeof in + in.size) {
                Reply(fd_, h.unique, e ? -EIO : -ENOENT, nullptr, 0);
                return;
            }
            std::string data(arg + sizeof in, in.size);
            // The payload is recorded before it is interpreted, including on counters.
            e->writes.push_back(data);
            if (e->counter) {
                // The kernel's reference count: "1" takes a reference, "0" gives one back.
                if (!data.empty() && data[0] == '1') ++e->count;
                // Only the first byte matters: "1\n" increments. Any other payload, such as "2",
                // is recorded without changing the count.
                if (!data.empty() && data[0] == '0') --e->count;
            } else {
                // Grows with NULs to cover the write, then overwrites. Writing "XY" at offset 5
                // into "abc" gives "abc\0\0XY".
                if (e->content.size() < in.offset + data.size())
                    e->content.resize(in.offset + data.size());
                e->content.replace(in.offset, data.size(), data);
            }
            fuse_write_out out{};
            out.size = in.size;
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_READDIR: {
            fuse_read_in in{};
            std::memcpy(&in, arg, std::min(arg_len, sizeof in));
            std::vector<std::pair<std::string, uint64_t>> names = {{".", FUSE_ROOT_ID},
                                                                   {"..", FUSE_ROOT_ID}};
            for (const auto &[name, e] : entries_) names.emplace_back(name, e.ino);
            std::string out;
            // in.offset indexes the listing ".", "..", then the entries in name order. Each
            // record's `off` is i+1, where the next call resumes.
            for (size_t i = in.offset; i < names.size(); ++i) {
                const auto &[name, ino] = names[i];
                // Records are rounded up to 8 bytes. For the name "x", FUSE_NAME_OFFSET (24) plus
                // 1 gives 32.
                size_t rec = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
                // The reply stops before the first record that would exceed the kernel's buffer.
                if (out.size() + rec > in.size) break;
                std::string d(rec, '\0');
                fuse_dirent de{};
                de.ino = ino;
                de.off = i + 1;
                de.namelen = static_cast<uint32_t>(name.size());
                de.type = i < 2 ? DT_DIR : DT_REG;
                // Only the fixed part of the dirent is copied. The padding after the name stays
                // NUL from `d`'s construction.
                std::memcpy(d.data(), &de, FUSE_NAME_OFFSET);
                std::memcpy(d.data() + FUSE_NAME_OFFSET, name.data(), name.size());
                out += d;
            }
            Reply(fd_, h.unique, 0, out.data(), out.size());
            return;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            // Only block sizes and the name length are set; every count is left zero.
            out.st.bsize = out.st.frsize = 4096;
            out.st.namelen = 255;
            Reply(fd_, h.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR:
            // Nothing is buffered, so there is nothing to flush or sync. These get an empty
            // success reply.
            Reply(fd_, h.unique, 0, nullptr, 0);
            return;
        case FUSE_CREATE:
        case FUSE_MKNOD:
        case FUSE_MKDIR:
        case FUSE_UNLINK:
        case FUSE_RMDIR:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_SYMLINK:
        case FUSE_LINK:
            // Like the kernel's table: entries come and go only from outside.
            Reply(fd_, h.unique, -EACCES, nullptr, 0);
            return;
        default:
            // Any other opcode is answered as not implemented.
            Reply(fd_, h.unique, -ENOSYS, nullptr, 0);
            return;
    }
}

}  // namespace sandbox
