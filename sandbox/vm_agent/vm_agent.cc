// orva-sandbox-vm-agent: what the virtual appliance's guest needs of the sandbox besides its
// kernel. The guest's init starts it before the command and stops it (SIGTERM) after:
//   - the kernel entries the appliance's own kernel provides and a stock kernel lacks (the
//     install flag with its count, and the others), served over /proc/sys/kernel by the same
//     FUSE filesystem the namespace backend serves, seeded from DIR/entries;
//   - the system log: every datagram sent to /dev/log, kept whole in DIR/out/syslog;
//   - the progress file /tmp/update.progress: each record it takes, with the seconds since the
//     agent was ready, in DIR/out/progress. Watched as the namespace backend watches it: the
//     program opens the file anew for each record, and a permission event on every open of a
//     file in /tmp holds the opener until the agent has read the record of the previous open,
//     so none is missed; its time is that of the open that wrote it, and with it the sectors
//     each disk had completed writing at that open (/sys/block/*/stat): the program writes a
//     record only after what it reports is on its disks, so a disk's block-write log places
//     the record after that many sectors of its writes (a count that QEMU's merging of
//     requests and its dropping of flushes with nothing to flush leave unchanged).
// On SIGTERM it writes DIR/out/entries (each entry's value and every write the guest made to
// it) and exits. It prints "ready" once it serves all three.
//
// Files are NUL-separated fields: DIR/entries "name\0value\0"...; DIR/out/syslog
// "datagram\0"...; DIR/out/progress "seconds\0text\0written\0"... (written: "serial=sectors"
// for each disk, space-separated); DIR/out/entries
// "name\0value\0writes\0write\0..."... (writes: how many write fields follow).
// Linked statically: the guest has no C library of its own.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/kernel_entries.h"
#include "sandbox/nul_fields.h"

namespace {

constexpr char kEntriesMount[] = "/proc/sys/kernel";
constexpr char kLogSocket[] = "/dev/log";
constexpr char kProgressDir[] = "/tmp";
constexpr char kProgressName[] = "update.progress";
constexpr char kBlockDir[] = "/sys/block";

[[noreturn]] void Die(const std::string &what) {
    fprintf(stderr, "orva-sandbox-vm-agent: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

std::string ReadFile(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Appends fields, each closed by a NUL, to an open file.
void Append(int fd, const std::vector<std::string> &fields) {
    std::string record;
    for (const std::string &f : fields) record.append(f).push_back('\0');
    const char *p = record.data();
    size_t left = record.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("write");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int Create(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) Die("create " + path);
    return fd;
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// "serial=sectors ..." for each disk with a serial: the sectors it has completed writing (the
// seventh field of its stat).
std::string WrittenSectors() {
    std::string out;
    DIR *d = opendir(kBlockDir);
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string(kBlockDir) + "/" + e->d_name;
        const std::string serial = Trim(ReadFile(dir + "/serial"));
        if (serial.empty()) continue;
        const std::string stat = ReadFile(dir + "/stat");
        unsigned long long field[7] = {};
        int n = 0;
        for (const char *p = stat.c_str(); n < 7;) {
            char *end;
            field[n] = strtoull(p, &end, 10);
            if (end == p) break;
            p = end;
            ++n;
        }
        if (n < 7) continue;
        out += (out.empty() ? "" : " ") + serial + "=" + std::to_string(field[6]);
    }
    closedir(d);
    return out;
}

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: orva-sandbox-vm-agent DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    sandbox::KernelEntries entries;  // opens /dev/fuse (the guest's init loads the module)
    const std::vector<std::string> seed = sandbox::NulFields(ReadFile(dir + "/entries"));
    for (size_t i = 0; i + 1 < seed.size(); i += 2) entries.Set(seed[i], seed[i + 1]);
    // Mounted before it is served: a poll of /dev/fuse before the mount connects it reports an
    // error, which ends the serving thread.
    if (mount("orva-sandbox", kEntriesMount, "fuse", MS_NOSUID | MS_NODEV,
              sandbox::KernelEntries::MountData(entries.Fd()).c_str()) != 0) {
        Die(std::string("mount FUSE on ") + kEntriesMount);
    }
    entries.Start();

    int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log < 0) Die("socket");
    int rcvbuf = 4 << 20;
    (void)setsockopt(log, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, kLogSocket, sizeof kLogSocket);
    (void)unlink(kLogSocket);
    if (bind(log, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) Die("bind /dev/log");
    (void)chmod(kLogSocket, 0666);

    int watch = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (watch < 0 || fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD,
                                   AT_FDCWD, kProgressDir) != 0) {
        Die(std::string("fanotify on ") + kProgressDir);
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int sig = signalfd(-1, &term, SFD_CLOEXEC);
    if (sig < 0) Die("signalfd");

    const int syslog_out = Create(dir + "/out/syslog");
    const int progress_out = Create(dir + "/out/progress");
    const double start = Now();
    std::string last_progress;
    double pending = -1;  // time of the last open, whose record is not read yet
    std::string pending_written;  // the disks' sectors written at that open
    // What the file holds now is the record of the open at `pending`.
    auto take_progress = [&](const std::string &text) {
        if (pending < 0 || text.empty() || text == last_progress) return;
        last_progress = text;
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%.3f", pending);
        Append(progress_out, {seconds, text, pending_written});
        pending = -1;
    };
    printf("ready\n");
    fflush(stdout);

    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd fds[3] = {{log, POLLIN, 0}, {watch, POLLIN, 0}, {sig, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            Die("poll");
        }
        if (fds[0].revents & POLLIN) {
            ssize_t n = recv(log, buf.data(), buf.size(), 0);
            if (n > 0) Append(syslog_out, {std::string(buf.data(), static_cast<size_t>(n))});
        }
        if (fds[1].revents & POLLIN) {
            ssize_t len = read(watch, buf.data(), buf.size());
            auto *m = reinterpret_cast<fanotify_event_metadata *>(buf.data());
            for (; len > 0 && FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                if (m->fd < 0) continue;
                char link[256];
                const std::string self = "/proc/self/fd/" + std::to_string(m->fd);
                const ssize_t k = readlink(self.c_str(), link, sizeof link - 1);
                const char *base = k > 0 ? (link[k] = '\0', strrchr(link, '/')) : nullptr;
                if (base != nullptr && strcmp(base + 1, kProgressName) == 0) {
                    char text[256];
                    const ssize_t got = pread(m->fd, text, sizeof text, 0);
                    take_progress(std::string(text, got > 0 ? static_cast<size_t>(got) : 0));
                    pending = Now() - start;
                    pending_written = WrittenSectors();
                }
                fanotify_response answer{m->fd, FAN_ALLOW};
                (void)!write(watch, &answer, sizeof answer);
                close(m->fd);
            }
        }
        if (fds[2].revents & POLLIN) break;
    }
    // The messages and the record written last, then the entries.
    for (;;) {
        ssize_t n = recv(log, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        Append(syslog_out, {std::string(buf.data(), static_cast<size_t>(n))});
    }
    // Closing the group allows any open still waiting, and must come before the agent opens the
    // file itself: nobody would answer that open.
    close(watch);
    take_progress(ReadFile(std::string(kProgressDir) + "/" + kProgressName));
    const int entries_out = Create(dir + "/out/entries");
    for (const std::string &name : entries.Names()) {
        const std::vector<std::string> writes = entries.Writes(name);
        std::vector<std::string> fields = {name, entries.Get(name).value_or(""),
                                           std::to_string(writes.size())};
        fields.insert(fields.end(), writes.begin(), writes.end());
        Append(entries_out, fields);
    }
    close(syslog_out);
    close(progress_out);
    close(entries_out);
    (void)umount2(kEntriesMount, MNT_DETACH);
    entries.Stop();
    return 0;
}
