// Reading a power-cut view with the host's e2fsck and debugfs.
#include "sandbox/power_cut_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "sandbox/sandbox_internal.h"

namespace sandbox {
namespace {

// Absolute paths, so the tools run regardless of PATH. ImageToolsMissing checks these same two.
constexpr char kE2fsck[] = "/sbin/e2fsck";
constexpr char kDebugfs[] = "/sbin/debugfs";

// Runs `cmd` through system(3). The result is the exit status, or -1 when the shell could not run
// or the command did not exit normally.
int Host(const std::string &cmd) {
    int st = system(cmd.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A copy of `from` at `to` with holes where `from` reads zeros (power-cut views are mostly
// empty space). "" on success.
std::string SparseCopy(const std::string &from, const std::string &to) {
    Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return "open " + from + ": " + strerror(errno);
    // O_EXCL makes an existing `to` an error, which is why ExtractImage removes its copy first.
    Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out) return "create " + to + ": " + strerror(errno);
    std::string error;
    // Blocks equal to these zeros are never written and stay holes. A 1 MiB image with one nonzero
    // 4 KiB block writes 4096 bytes.
    static const char kZeros[4096] = {};
    char buf[1 << 16];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(in.Get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = "read " + from + ": " + strerror(errno);
        if (n <= 0) break;
        // A read's last block can be short: n = 5000 gives blocks of 4096 and 904 bytes. The first
        // error stops the writes.
        for (ssize_t b = 0; b < n && error.empty(); b += 4096) {
            size_t len = static_cast<size_t>(n - b < 4096 ? n - b : 4096);
            if (memcmp(buf + b, kZeros, len) != 0 &&
                pwrite(out.Get(), buf + b, len, at + b) != static_cast<ssize_t>(len))
                error = "write " + to + ": " + strerror(errno);
        }
        at += n;
    }
    // Sets the full size, so an image ending in zeros, which were never written, keeps its length.
    if (error.empty() && ftruncate(out.Get(), at) != 0) error = "size " + to + ": " + strerror(errno);
    return error;
}

}  // namespace

HostTempDir::HostTempDir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    // mkdtemp replaces the Xs in place, so tmpl then holds the path made.
    if (mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("sandbox: mkdtemp " + tmpl + ": " + strerror(errno));
    path_ = tmpl;
}

HostTempDir::~HostTempDir() {
    // Errors go into `ec`, so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string ShellWord(const std::string &text) {
    std::string out = "'";
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ImageToolsMissing() {
    std::string missing;
    for (const char *tool : {kE2fsck, kDebugfs})
        if (access(tool, X_OK) != 0) missing += (missing.empty() ? "" : ", ") + std::string(tool);
    return missing;
}

std::string ExtractImage(const std::string &image, const std::string &work, const std::string &out,
                         const std::string &dir) {
    const std::string copy = work + "/image";
    std::error_code ec;
    std::filesystem::remove(copy, ec);
    // e2fsck -y changes what it checks, so it works on a copy. The copy is removed whichever way
    // the check ends.
    if (std::string e = SparseCopy(image, copy); !e.empty()) return e;
    // 0 clean, 1 errors corrected; 4 and above: left uncorrected or failed.
    int fsck = Host(std::string(kE2fsck) + " -fy " + ShellWord(copy) + " >/dev/null 2>&1");
    // Statuses 1 to 3 are accepted along with 0. A signal or a shell failure gives -1, which
    // fails.
    std::string e = fsck < 0 || fsck >= 4 ? "e2fsck failed with " + std::to_string(fsck)
                                          : ExtractClean(copy, work, out, dir);
    std::filesystem::remove(copy, ec);
    return e;
}

std::string ExtractClean(const std::string &copy, const std::string &work, const std::string &out,
                         const std::string &dir) {
    std::error_code ec;
    // rdump makes the directory's last component inside `out`'s parent: a fresh place for it.
    std::filesystem::create_directories(out, ec);
    if (ec) return "create " + out + ": " + ec.message();
    const std::string inside = work + "/rdump";
    std::filesystem::remove_all(inside, ec);
    std::filesystem::create_directories(inside, ec);
    // debugfs reads its own command line: double quotes, not the shell's.
    if (dir.find_first_of("\"\\") != std::string::npos) return "cannot name " + dir + " to debugfs";
    if (Host(std::string(kDebugfs) + " -R " + ShellWord("rdump \"" + dir + "\" \"" + inside + "\"") +
             " " + ShellWord(copy) + " >/dev/null 2>&1") != 0)
        return "debugfs failed";
    // rdump of "/" writes the root's entries into `inside`; of "/a/b" it writes `inside`/b.
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes go first. "/a/b/" lands in `inside`/b, and "/" in `inside` itself.
    const std::string from = base == "/" ? inside : inside + "/" + base.substr(base.rfind('/') + 1);
    if (!std::filesystem::exists(from, ec)) return "no " + dir + " in the image";
    // Each extracted entry is moved into `out`, and the first failed rename ends the move with its
    // error.
    for (const auto &entry : std::filesystem::directory_iterator(from, ec)) {
        std::filesystem::rename(entry.path(), std::filesystem::path(out) / entry.path().filename(), ec);
        if (ec) return "move the extracted files: " + ec.message();
    }
    // Here `ec` holds any error from iterating the directory.
    return ec ? "read the extracted files: " + ec.message() : "";
}

std::string HostFileText(const std::string &path, bool *exists) {
    std::string text;
    const bool read = ReadHostFile(path, &text);
    // `exists` is optional; it reports whether the file was read.
    if (exists != nullptr) *exists = read;
    return text;
}

}  // namespace sandbox
